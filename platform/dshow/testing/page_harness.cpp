/*
 * Drives a property page without a property sheet and imitates the user's input on its controls.
 * PageHarness makes the page through COM, gives it a Site and the object, and shows its dialog
 * inside host_; its destructor takes these steps back. A ScopedClassRegistration must be alive
 * when a page of its classes is made. The free functions look a control up by id and do nothing
 * when the lookup gives null.
 */
#include "page_harness.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QSlider>
#include <atomic>

#include "dshow/objbase.h"
#include "ui/window.h"

namespace tv::dshow_test {

// The count starts at 1 for the harness's own reference. A page that holds on to the site adds its
// own, so the site goes away with whichever lets go last.
class PageHarness::Site final : public IPropertyPageSite {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown && riid != IID_IPropertyPageSite) return E_NOINTERFACE;
    *ppv = static_cast<IPropertyPageSite*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++ref; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG r = --ref;
    if (r == 0) delete this;
    return r;
  }
  STDMETHODIMP OnStatusChange(DWORD flags) override {
    if (flags & PROPPAGESTATUS_DIRTY) ++dirty;
    return S_OK;
  }
  STDMETHODIMP GetLocaleID(LCID* lcid) override {
    *lcid = 0;
    return S_OK;
  }
  STDMETHODIMP GetPageContainer(IUnknown**) override { return E_NOTIMPL; }
  STDMETHODIMP TranslateAccelerator(LPMSG) override { return S_FALSE; }

  std::atomic<ULONG> ref{1};
  int dirty = 0;
};

PageHarness::PageHarness(REFCLSID page, IUnknown* object, HRESULT* hr)
    : site_(new Site), host_(std::make_unique<QWidget>()) {
  host_->resize(700, 500);
  // Each step runs only if the one before succeeded, so r ends up with the first failure.
  HRESULT r = CoCreateInstance(page, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                               reinterpret_cast<void**>(&page_));
  if (SUCCEEDED(r)) r = page_->SetPageSite(site_);
  if (SUCCEEDED(r)) r = page_->SetObjects(1, &object);
  connected_ = SUCCEEDED(r);
  if (hr != nullptr) *hr = r;
}

PageHarness::~PageHarness() {
  if (page_ != nullptr) {
    if (Dialog() != nullptr) page_->Deactivate();
    // Disconnect clears connected_, so a page that has already let go of its object is not told a
    // second time.
    if (connected_) page_->SetObjects(0, nullptr);
    page_->SetPageSite(nullptr);
    page_->Release();
  }
  site_->Release();
}

HRESULT PageHarness::Activate() {
  // The same 700 by 500 as host_, so the page fills its window.
  RECT r{0, 0, 700, 500};
  return page_->Activate(tv::ui::HwndOf(host_.get()), &r, TRUE);
}

HRESULT PageHarness::Deactivate() {
  return page_->Deactivate();
}

HRESULT PageHarness::Disconnect() {
  connected_ = false;
  return page_->SetObjects(0, nullptr);
}

QWidget* PageHarness::Dialog() const {
  // An empty name matches a widget of any name. The search stays with direct children, so it finds
  // the dialog and not a control inside it.
  return host_->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
}

int PageHarness::DirtyReports() const {
  return site_->dirty;
}

ScopedClassRegistration::ScopedClassRegistration(const CFactoryTemplate* templates, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    auto* factory = new CClassFactory(&templates[i]);
    DWORD cookie = 0;
    if (SUCCEEDED(CoRegisterClassObject(*templates[i].m_ClsID, factory, CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie)))
      cookies_.push_back(cookie);
    // A successful registration holds its own reference, and revoking the cookie drops that one.
    // After a failed registration this release frees the factory.
    factory->Release();
  }
}

ScopedClassRegistration::~ScopedClassRegistration() {
  for (DWORD c : cookies_) CoRevokeClassObject(c);
}

void Click(QWidget* dialog, int id) {
  if (auto* b = tv::ui::DlgItem<QAbstractButton>(dialog, id)) b->click();
}

void Pick(QWidget* dialog, int id, int index) {
  if (auto* c = tv::ui::DlgItem<QComboBox>(dialog, id)) {
    c->setCurrentIndex(index);
    // Qt emits activated only for a choice by the user, not for setCurrentIndex, so it is sent by
    // hand for pages that listen to it.
    emit c->activated(index);
  }
}

void Type(QWidget* dialog, int id, const QString& text) {
  if (auto* e = tv::ui::DlgItem<QLineEdit>(dialog, id)) e->setText(text);
}

void Drag(QWidget* dialog, int id, int position) {
  if (auto* s = tv::ui::DlgItem<QSlider>(dialog, id)) s->setSliderPosition(position);
}

}  // namespace tv::dshow_test
