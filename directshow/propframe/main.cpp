// propframe: shows the property pages of a COM object in the property frame.
//
//   propframe [--module FILE] [--pin N] [--list] CLSID
//
// The object is created by CLSID: a class registered in HKEY_CLASSES_ROOT, or,
// with --module, a class that FILE serves (loaded by path, nothing registered), as
// are the pages it names; a relative FILE is looked for in the current folder, then
// in the install (the folder above bin/). --pin N shows the pages of the filter's pin N (1 is its
// first) instead of the filter's own (a capture pin's camera page). The caption is
// the class's registered name, else the filter's own name, else the CLSID.
// --list prints the frame's caption and the title of each page instead of
// waiting for a user, and needs no screen.
#include <QApplication>
#include <QTabWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dshow/objbase.h"
#include "dshow/olectl.h"
#include "dshow/strmif.h"
#include "ui/window.h"
#include "win32/com_ptr.h"
#include "win32/file.h"
#include "win32/module.h"
#include "win32/registry.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: propframe [--module FILE] [--pin N] [--list] CLSID\n");
  return 2;
}

std::u16string Wide(const char* s) {
  return QString::fromLocal8Bit(s).toStdU16String();
}

// A relative --module names a file of the current folder, else of this install
// (lib/tessaview/Chromafold.so works from anywhere).
std::u16string ModulePath(const char* module) {
  const std::u16string given = Wide(module);
  if (module[0] == '/' || GetFileAttributesW(given.c_str()) != INVALID_FILE_ATTRIBUTES)
    return given;
  WCHAR self[4096] = {};
  const DWORD n = GetModuleFileNameW(nullptr, self, 4096);
  std::u16string prefix(self, n);
  prefix.erase(prefix.find_last_of(u'/') == std::u16string::npos ? 0 : prefix.find_last_of(u'/'));
  const std::u16string installed = prefix + u"/../" + given;
  return GetFileAttributesW(installed.c_str()) != INVALID_FILE_ATTRIBUTES ? installed : given;
}

// The class's name as registered, else the filter's own name, else the CLSID as
// text.
std::u16string ClassName(REFCLSID clsid, IUnknown* object) {
  WCHAR text[40] = {};
  StringFromGUID2(clsid, text, 40);
  std::u16string key = u"CLSID\\" + std::u16string(text);
  HKEY h = nullptr;
  std::u16string name = text;
  ComPtr<IBaseFilter> filter;
  if (SUCCEEDED(object->QueryInterface(IID_IBaseFilter, filter.ReleaseAndGetVoidAddressOf()))) {
    FILTER_INFO info{};
    if (SUCCEEDED(filter->QueryFilterInfo(&info))) {
      const ComPtr<IFilterGraph> graph = AdoptComPtr(info.pGraph);  // the query's, not kept
      if (info.achName[0] != 0) name = info.achName;
    }
  }
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) == ERROR_SUCCESS) {
    WCHAR value[260] = {};
    DWORD type = 0, size = sizeof(value) - sizeof(WCHAR);
    if (RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ && value[0] != 0)
      name = value;
    RegCloseKey(h);
  }
  return name;
}

// Registers in this process the class object that the module serves for `clsid`.
HRESULT ServeFromModule(HMODULE module, REFCLSID clsid, std::vector<DWORD>* cookies) {
  auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
  if (get == nullptr) return CO_E_ERRORINDLL;
  ComPtr<IUnknown> factory;
  HRESULT hr = get(clsid, IID_IClassFactory, factory.ReleaseAndGetVoidAddressOf());
  if (FAILED(hr)) return hr;
  DWORD cookie = 0;
  hr = CoRegisterClassObject(clsid, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                             &cookie);
  if (SUCCEEDED(hr)) cookies->push_back(cookie);
  return hr;
}

// The filter's pin `n` (1 is the first); null when there is none.
ComPtr<IPin> NthPin(IUnknown* object, long n) {
  ComPtr<IBaseFilter> filter;
  ComPtr<IEnumPins> pins;
  ComPtr<IPin> pin;
  if (SUCCEEDED(object->QueryInterface(IID_IBaseFilter, filter.ReleaseAndGetVoidAddressOf())) &&
      SUCCEEDED(filter->EnumPins(pins.ReleaseAndGetAddressOf())) && n >= 1 &&
      pins->Skip(ULONG(n - 1)) == S_OK &&
      pins->Next(1, pin.ReleaseAndGetAddressOf(), nullptr) != S_OK)
    pin.Reset();
  return pin;
}

}  // namespace

int main(int argc, char** argv) {
  const char* module = nullptr;
  const char* clsidText = nullptr;
  const char* pinText = nullptr;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--module") == 0 && i + 1 < argc)
      module = argv[++i];
    else if (std::strcmp(argv[i], "--pin") == 0 && i + 1 < argc)
      pinText = argv[++i];
    else if (std::strcmp(argv[i], "--list") == 0)
      list = true;
    else if (argv[i][0] != '-' && clsidText == nullptr)
      clsidText = argv[i];
    else
      return Usage();
  }
  if (clsidText == nullptr) return Usage();
  long pinNumber = 0;
  if (pinText != nullptr) {
    char* end = nullptr;
    pinNumber = std::strtol(pinText, &end, 10);
    if (end == pinText || *end != 0 || pinNumber < 1) {
      std::fprintf(stderr, "propframe: \"%s\" is not a pin number (1 is the first)\n", pinText);
      return 2;
    }
  }
  CLSID clsid{};
  std::u16string wideClsid = Wide(clsidText);
  if (wideClsid.front() != u'{') wideClsid = u"{" + wideClsid + u"}";
  if (FAILED(CLSIDFromString(wideClsid.c_str(), &clsid))) {
    std::fprintf(stderr, "propframe: \"%s\" is not a CLSID\n", clsidText);
    return 2;
  }
  if (list && std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);

  std::vector<DWORD> cookies;
  HMODULE server = nullptr;
  if (module != nullptr) {
    const std::u16string path = ModulePath(module);
    server = LoadLibraryW(path.c_str());
    if (server == nullptr) {
      std::fprintf(stderr, "propframe: cannot load %s: %s\n", module,
                   tv::win32::LastLoadFailure().c_str());
      return 1;
    }
    HRESULT hr = ServeFromModule(server, clsid, &cookies);
    if (FAILED(hr)) {
      std::fprintf(stderr, "propframe: %s does not serve %s (0x%08X)\n", module, clsidText,
                   unsigned(hr));
      return 1;
    }
  }
  ComPtr<IUnknown> object;
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                object.ReleaseAndGetVoidAddressOf());
  if (FAILED(hr)) {
    std::fprintf(stderr, "propframe: cannot create %s (0x%08X)\n", clsidText, unsigned(hr));
    return 1;
  }
  std::u16string caption = ClassName(clsid, object.Get());
  if (pinNumber != 0) {
    ComPtr<IPin> pin = NthPin(object.Get(), pinNumber);
    if (!pin) {
      std::fprintf(stderr, "propframe: %s has no pin %ld\n", clsidText, pinNumber);
      return 1;
    }
    // The pin keeps its filter alive while the frame shows it.
    object = pin;
  }
  ComPtr<ISpecifyPropertyPages> specify;
  CAUUID pages{};
  if (FAILED(object.As(IID_ISpecifyPropertyPages, &specify)) || FAILED(specify->GetPages(&pages)) ||
      pages.cElems == 0) {
    std::fprintf(stderr, "propframe: %s has no property pages\n", clsidText);
    return 1;
  }
  specify.Reset();
  if (server != nullptr)
    for (ULONG i = 0; i < pages.cElems; ++i) ServeFromModule(server, pages.pElems[i], &cookies);

  tv::dshow::PropertyFrameHook hook;
  if (list) {
    hook = [](QWidget* frame) {
      std::printf("%s\n", frame->windowTitle().toLocal8Bit().constData());
      if (auto* tabs = tv::ui::DlgItem<QTabWidget>(frame, IDC_PROPFRAME_TABS))
        for (int i = 0; i < tabs->count(); ++i)
          std::printf("page %d: %s\n", i + 1, tabs->tabText(i).toLocal8Bit().constData());
    };
  }
  tv::dshow::ScopedPropertyFrameHook scoped(hook);
  IUnknown* shown = object.Get();
  hr = OleCreatePropertyFrame(nullptr, 30, 30, caption.c_str(), 1, &shown, pages.cElems,
                              pages.pElems, 0, 0, nullptr);
  CoTaskMemFree(pages.pElems);
  object.Reset();
  for (DWORD cookie : cookies) CoRevokeClassObject(cookie);
  if (FAILED(hr)) {
    std::fprintf(stderr, "propframe: the property frame failed (0x%08X)\n", unsigned(hr));
    return 1;
  }
  return 0;
}
