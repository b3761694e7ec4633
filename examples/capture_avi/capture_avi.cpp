// Recording the Bayer camera of the first Tessaview Express card into an AVI file
// through a media graph: capture filter -> demosaic filter -> AVI Mux -> File Writer,
// every filter created from its registered class.
//
// Build it against the installed package (C++20):
//   c++ -std=c++20 capture_avi.cpp -o capture_avi
//       $(pkg-config --cflags --libs nuvgrb) -ltvdshow -ltvwin32
// Run it as
//   capture_avi MODULE_DIR CLIP SECONDS
// MODULE_DIR is the install's lib/tessaview, which holds the two filters; they are
// registered first. The camera is port 1 (channel 2): 640 x 480, 8-bit Bayer
// samples, red first. Prints the frames the run dropped, as the capture filter
// counts them, and "ok", and exits 0 when the clip was written. A dropped frame
// leaves its slot of the clip empty, so the frames kept stay in time.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dshow/objbase.h"
#include "dshow/strmif.h"
#include "nuvgrb/IChromafold.h"
#include "nuvgrb/INuvGrb.h"
#include "win32/module.h"
#include "win32/thread.h"

namespace {

int Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "%s failed: 0x%08X\n", what, unsigned(hr));
  return 1;
}

std::u16string Wide(const std::string& s) {
  return std::u16string(s.begin(), s.end());  // paths of this example are ASCII
}

// Loads an in-process server and registers its classes.
HRESULT Register(const std::string& path) {
  HMODULE module = LoadLibraryW(Wide(path).c_str());
  if (module == nullptr) return E_FAIL;
  auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
  return reg != nullptr ? reg() : E_FAIL;
}

template <class T>
T* Create(REFCLSID clsid, REFIID iid) {
  void* p = nullptr;
  return SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, &p))
             ? static_cast<T*>(p)
             : nullptr;
}

IPin* FirstPin(IBaseFilter* filter, PIN_DIRECTION dir) {
  IEnumPins* pins = nullptr;
  if (FAILED(filter->EnumPins(&pins))) return nullptr;
  IPin* pin = nullptr;
  ULONG got = 0;
  while (pins->Next(1, &pin, &got) == S_OK) {
    PIN_DIRECTION d;
    pin->QueryDirection(&d);
    if (d == dir) break;
    pin->Release();
    pin = nullptr;
  }
  pins->Release();
  return pin;
}

HRESULT Connect(IGraphBuilder* graph, IBaseFilter* from, IBaseFilter* to) {
  IPin* out = FirstPin(from, PINDIR_OUTPUT);
  IPin* in = FirstPin(to, PINDIR_INPUT);
  HRESULT hr = out != nullptr && in != nullptr ? graph->ConnectDirect(out, in, nullptr) : E_FAIL;
  if (out != nullptr) out->Release();
  if (in != nullptr) in->Release();
  return hr;
}

// Port 1's camera as raw 8-bit Bayer samples.
HRESULT SetUpCamera(IBaseFilter* capture) {
  IPin* pin = FirstPin(capture, PINDIR_OUTPUT);
  if (pin == nullptr) return E_FAIL;
  INuvGrbCameraParameters* camera = nullptr;
  INuvGrbRawStream* raw = nullptr;
  HRESULT hr = pin->QueryInterface(IID_INuvGrbCameraParameters, reinterpret_cast<void**>(&camera));
  if (SUCCEEDED(hr)) hr = pin->QueryInterface(IID_INuvGrbRawStream, reinterpret_cast<void**>(&raw));
  if (SUCCEEDED(hr)) hr = camera->put_Port(1);
  if (SUCCEEDED(hr)) hr = camera->put_WidthTriple(0, 640, 0);
  if (SUCCEEDED(hr)) hr = camera->put_HeightTriple(0, 480, 0);
  if (SUCCEEDED(hr)) hr = camera->put_BitDepth(8);
  if (SUCCEEDED(hr)) hr = camera->put_TapConfig(0);
  if (SUCCEEDED(hr)) hr = camera->put_BayerPattern(1);
  if (SUCCEEDED(hr)) hr = raw->put_RawStream(-1);
  if (raw != nullptr) raw->Release();
  if (camera != nullptr) camera->Release();
  pin->Release();
  return hr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s MODULE_DIR CLIP SECONDS\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::u16string clip = Wide(argv[2]);
  const int seconds = std::atoi(argv[3]);
  CoInitializeEx(nullptr, 0);
  HRESULT hr = Register(dir + "/NUVGRB_Streaming.so");
  if (FAILED(hr)) return Fail("registering the capture filter", hr);
  hr = Register(dir + "/Chromafold.so");
  if (FAILED(hr)) return Fail("registering the demosaic filter", hr);

  IBaseFilter* capture = Create<IBaseFilter>(CLSID_TVEx_Ds, IID_IBaseFilter);
  if (capture == nullptr) return Fail("creating the capture filter (is a card there?)", E_FAIL);
  IBaseFilter* chroma = Create<IBaseFilter>(CLSID_Chromafold, IID_IBaseFilter);
  IBaseFilter* mux = Create<IBaseFilter>(CLSID_AviDest, IID_IBaseFilter);
  IBaseFilter* writer = Create<IBaseFilter>(CLSID_FileWriter, IID_IBaseFilter);
  IGraphBuilder* graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
  if (chroma == nullptr || mux == nullptr || writer == nullptr || graph == nullptr)
    return Fail("creating the graph's filters", E_FAIL);

  int result = 1;
  DWORD dropped = 0;
  IFileSinkFilter* sink = nullptr;
  IChromafold* bayer = nullptr;
  IMediaControl* control = nullptr;
  hr = SetUpCamera(capture);
  if (SUCCEEDED(hr)) hr = chroma->QueryInterface(IID_IChromafold, reinterpret_cast<void**>(&bayer));
  if (SUCCEEDED(hr)) hr = bayer->put_BayerStart(1);  // red first
  if (SUCCEEDED(hr))
    hr = writer->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&sink));
  if (SUCCEEDED(hr)) hr = sink->SetFileName(clip.c_str(), nullptr);
  if (SUCCEEDED(hr)) hr = graph->AddFilter(capture, u"Tessaview Express Streaming");
  if (SUCCEEDED(hr)) hr = graph->AddFilter(chroma, u"ZNT Raw to RGB32 converter");
  if (SUCCEEDED(hr)) hr = graph->AddFilter(mux, u"AVI Mux");
  if (SUCCEEDED(hr)) hr = graph->AddFilter(writer, u"File Writer");
  if (SUCCEEDED(hr)) hr = Connect(graph, capture, chroma);
  if (SUCCEEDED(hr)) hr = Connect(graph, chroma, mux);
  if (SUCCEEDED(hr)) hr = Connect(graph, mux, writer);
  if (SUCCEEDED(hr))
    hr = graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  if (FAILED(hr)) {
    Fail("building the graph", hr);
  } else if (FAILED(hr = control->Run())) {
    Fail("running the graph", hr);
  } else {
    Sleep(DWORD(seconds) * 1000);
    hr = control->Stop();
    if (FAILED(hr))
      Fail("stopping the graph", hr);
    else
      result = 0;
  }
  // Read once the graph has stopped: a frame dropped just before the stop counts.
  INuvGrbStatistic* statistic = nullptr;
  if (result == 0 && FAILED(hr = capture->QueryInterface(IID_INuvGrbStatistic,
                                                         reinterpret_cast<void**>(&statistic)))) {
    result = Fail("asking the capture filter for its statistics", hr);
  } else if (result == 0 && FAILED(hr = statistic->get_DropCount(&dropped))) {
    result = Fail("reading the dropped frames", hr);
  }
  if (statistic != nullptr) statistic->Release();
  if (control != nullptr) control->Release();
  if (sink != nullptr) sink->Release();
  if (bayer != nullptr) bayer->Release();
  graph->Release();
  writer->Release();
  mux->Release();
  chroma->Release();
  capture->Release();
  if (result == 0)
    std::printf("recorded %d s into %s\ndropped frames: %u\nok\n", seconds, argv[2],
                unsigned(dropped));
  return result;
}
