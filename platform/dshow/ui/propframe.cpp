// The property frame: a modal Qt dialog with a tab per page. libtvdshow.so's
// OleCreatePropertyFrame comes here.
#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "counted.h"
#include "dshow/objbase.h"
#include "dshow/olectl.h"
#include "ui/dialogs.h"
#include "ui/window.h"
#include "win32/com_ptr.h"
#include "win32/thread_safety.h"

namespace {

// Shows COM property pages as tabs of a modal Qt dialog. TvOleCreatePropertyFrame checks its
// arguments, gets onto the application's thread or makes an application, and calls RunFrame, whose
// Frame creates the pages, gives each a PageSite and keeps one page active at a time. Dirty
// reports travel back from the page through its PageSite to the Frame, which enables Apply. The
// mutex guards the hook, which SetPropertyFrameHook swaps and Frame::Run copies.
tv::Mutex g_hookMutex;
tv::dshow::PropertyFrameHook& Hook() TV_REQUIRES(g_hookMutex) {
  static auto* hook = new tv::dshow::PropertyFrameHook;  // outlives static destructors
  return *hook;
}

class Frame;

// One page's site: tells the frame when the page turns dirty. The frame
// forgets it when it closes; a page that keeps it talks to nobody.
class PageSite final : public tv::dshow::Counted<PageSite, IPropertyPageSite> {
 public:
  PageSite(Frame* frame, LCID lcid) : frame_(frame), lcid_(lcid) {}
  static bool Answers(REFIID riid) { return riid == IID_IPropertyPageSite; }
  STDMETHODIMP OnStatusChange(DWORD flags) override;
  STDMETHODIMP GetLocaleID(LCID* lcid) override {
    if (lcid == nullptr) return E_POINTER;
    *lcid = lcid_;
    return S_OK;
  }
  STDMETHODIMP GetPageContainer(IUnknown** unk) override {
    if (unk != nullptr) *unk = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP TranslateAccelerator(LPMSG) override { return S_FALSE; }

  void Forget() { frame_ = nullptr; }

 private:
  friend Counted;
  ~PageSite() = default;
  Frame* frame_;
  LCID lcid_;
};

struct Page {
  ComPtr<IPropertyPage> page;
  ComPtr<PageSite> site;
  std::u16string title;
  SIZE size{};
  QWidget* tab = nullptr;  // the tab's area, the page's parent window
};

class Frame {
 public:
  Frame(HWND owner, UINT x, UINT y, LPCOLESTR caption)
      : dialog_(new QDialog(tv::ui::WidgetOf(owner))) {
    dialog_->setWindowTitle(caption ? QString::fromUtf16(caption) : QString());
    dialog_->setModal(true);
    // x and y count from the owner's top left corner if it is a Qt widget, else from the screen's:
    // (10, 20) with an owner at (300, 200) puts the dialog at (310, 220).
    if (QWidget* o = tv::ui::WidgetOf(owner))
      dialog_->move(o->mapToGlobal(QPoint(int(x), int(y))));
    else
      dialog_->move(int(x), int(y));
    auto* layout = new QVBoxLayout(dialog_.get());
    tabs_ = new QTabWidget(dialog_.get());
    tv::ui::SetDlgCtrlID(tabs_, IDC_PROPFRAME_TABS);
    layout->addWidget(tabs_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto button = [&](int id, const char* text) {
      auto* b = new QPushButton(QString::fromLatin1(text), dialog_.get());
      b->setAutoDefault(false);
      tv::ui::SetDlgCtrlID(b, id);
      buttons->addWidget(b);
      return b;
    };
    QPushButton* ok = button(IDOK, "OK");
    ok->setDefault(true);
    QPushButton* cancel = button(IDCANCEL, "Cancel");
    apply_ = button(IDC_PROPFRAME_APPLY, "&Apply");
    apply_->setEnabled(false);
    layout->addLayout(buttons);
    QObject::connect(ok, &QPushButton::clicked, dialog_.get(), [this] {
      ApplyAll();
      dialog_->accept();
    });
    QObject::connect(cancel, &QPushButton::clicked, dialog_.get(), [this] { dialog_->reject(); });
    QObject::connect(apply_, &QPushButton::clicked, dialog_.get(), [this] { ApplyAll(); });
  }

  ~Frame() {
    // The shown page is deactivated while its parent tab still exists, since dialog_ is destroyed
    // only after this body. Objects and sites go afterwards.
    if (active_ >= 0) pages_[size_t(active_)].page->Deactivate();
    for (Page& p : pages_) Disconnect(p);
  }

  // Creates the pages and connects them to the objects; S_OK when at least one
  // page came up.
  HRESULT AddPages(ULONG cObjects, LPUNKNOWN* objects, ULONG cPages, LPCLSID ids, LCID lcid) {
    // Holds the first failure, returned only when no page came up. If the second of three pages
    // fails, the frame shows two tabs and the answer is S_OK.
    HRESULT first = S_OK;
    for (ULONG i = 0; i < cPages; ++i) {
      Page p;
      HRESULT hr = CoCreateInstance(ids[i], nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                    p.page.ReleaseAndGetVoidAddressOf());
      if (SUCCEEDED(hr)) {
        p.site = AdoptComPtr(new PageSite(this, lcid));
        hr = p.page->SetPageSite(p.site.Get());
        if (SUCCEEDED(hr)) hr = p.page->SetObjects(cObjects, objects);
        // Zeroed so that the three frees below do nothing when GetPageInfo was not reached:
        // CoTaskMemFree ignores null.
        PROPPAGEINFO info{};
        if (SUCCEEDED(hr)) hr = p.page->GetPageInfo(&info);
        if (SUCCEEDED(hr)) {
          p.title = info.pszTitle ? info.pszTitle : u"";
          p.size = info.size;
        }
        CoTaskMemFree(info.pszTitle);
        CoTaskMemFree(info.pszDocString);
        CoTaskMemFree(info.pszHelpFile);
        if (FAILED(hr)) Disconnect(p);
      }
      if (FAILED(hr)) {
        if (SUCCEEDED(first)) first = hr;
        continue;
      }
      // A failed page adds neither a tab nor an entry, so a tab's index is also its index in
      // pages_; ActivatePage relies on that.
      p.tab = new QWidget;
      p.tab->setMinimumSize(int(p.size.cx), int(p.size.cy));
      tabs_->addTab(p.tab, QString::fromStdU16String(p.title));
      pages_.push_back(std::move(p));
    }
    if (pages_.empty()) return FAILED(first) ? first : E_FAIL;
    // Connected after the tabs are in, because adding the first one already changes the current
    // index. Run activates page 0 itself.
    QObject::connect(tabs_, &QTabWidget::currentChanged, dialog_.get(),
                     [this](int index) { ActivatePage(index); });
    return S_OK;
  }

  void Run() {
    ActivatePage(0);
    // Copied under the lock but called without it, so that the hook may itself call
    // SetPropertyFrameHook.
    tv::dshow::PropertyFrameHook hook;
    {
      tv::MutexLock lock(g_hookMutex);
      hook = Hook();
    }
    if (hook) {
      // The hook drives the dialog in place of exec(), and a dialog it leaves open is cancelled.
      // With neither a hook nor a user interface the frame ends at once, and RunFrame still
      // answers S_OK.
      dialog_->show();
      hook(dialog_.get());
      if (dialog_->isVisible()) dialog_->reject();
    } else if (tv::ui::HaveUserInterface()) {
      dialog_->exec();
    }
  }

  void PageDirty() { apply_->setEnabled(true); }

 private:
  // The page lets go of its objects and its site; a page that keeps the site
  // anyway talks to nobody.
  static void Disconnect(Page& p) {
    // Answers are ignored, because this also runs for pages whose set-up stopped half way.
    p.page->SetObjects(0, nullptr);
    p.page->SetPageSite(nullptr);
    p.site->Forget();
    p.page.Reset();
    p.site.Reset();
  }

  void ActivatePage(int index) {
    // A repeated index is dropped because an active CBasePropertyPage refuses a second Activate;
    // the tab widget sends -1 when no tab is current.
    if (index == active_ || index < 0 || size_t(index) >= pages_.size()) return;
    if (active_ >= 0) pages_[size_t(active_)].page->Deactivate();
    active_ = index;
    Page& p = pages_[size_t(index)];
    RECT r{0, 0, std::max<LONG>(p.size.cx, p.tab->width()),
           std::max<LONG>(p.size.cy, p.tab->height())};
    p.page->Activate(tv::ui::HwndOf(p.tab), &r, TRUE);
    // Qt's controls may want more room than the dialog units gave: the tab grows
    // to what the page's layout asks for.
    if (QWidget* w = p.tab->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      // A hint of 350 x 200 against an r of 300 x 240 gives 350 x 240. A plain widget without a
      // layout hints -1 x -1, which leaves r's size.
      QSize want = w->sizeHint().expandedTo(QSize(int(r.right), int(r.bottom)));
      p.tab->setMinimumSize(want);
      RECT grown{0, 0, want.width(), want.height()};
      p.page->Move(&grown);
    }
  }

  void ApplyAll() {
    bool dirty = false;
    for (Page& p : pages_) {
      if (p.page->IsPageDirty() == S_OK) p.page->Apply();
      // Asked again because a page whose Apply failed can still be dirty; one such page keeps the
      // button enabled.
      if (p.page->IsPageDirty() == S_OK) dirty = true;
    }
    apply_->setEnabled(dirty);
  }

  std::unique_ptr<QDialog> dialog_;
  QTabWidget* tabs_;
  QPushButton* apply_;
  std::vector<Page> pages_;
  int active_ = -1;
};

STDMETHODIMP PageSite::OnStatusChange(DWORD flags) {
  if (frame_ != nullptr && (flags & PROPPAGESTATUS_DIRTY)) frame_->PageDirty();
  return S_OK;
}

HRESULT RunFrame(HWND owner, UINT x, UINT y, LPCOLESTR caption, ULONG cObjects, LPUNKNOWN* objects,
                 ULONG cPages, LPCLSID ids, LCID lcid) {
  Frame frame(owner, x, y, caption);
  HRESULT hr = frame.AddPages(cObjects, objects, cPages, ids, lcid);
  if (FAILED(hr)) return hr;
  frame.Run();
  return S_OK;
}

// A program without an application of its own gets one for the frame's life,
// provided there is a screen to show it on.
bool CanMakeApplication() {
  // A variable that is set but empty does not count. The test has to come before QApplication is
  // built, which ends the process when it can't reach a display.
  for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* s = std::getenv(v); s != nullptr && *s != 0) return true;
  return false;
}

}  // namespace

// OleCreatePropertyFrame of libtvdshow.so, which loads this library to show a frame.
extern "C" TVDSHOW_API HRESULT TvOleCreatePropertyFrame(HWND hwndOwner, UINT x, UINT y,
                                                        LPCOLESTR lpszCaption, ULONG cObjects,
                                                        LPUNKNOWN* ppUnk, ULONG cPages,
                                                        LPCLSID pPageClsID, LCID lcid, DWORD,
                                                        LPVOID) {
  if ((cObjects != 0 && ppUnk == nullptr) || (cPages != 0 && pPageClsID == nullptr))
    return E_POINTER;
  if (cPages == 0) return S_OK;
  auto run = [&] {
    return RunFrame(hwndOwner, x, y, lpszCaption, cObjects, ppUnk, cPages, pPageClsID, lcid);
  };
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) {
    if (!CanMakeApplication()) return E_FAIL;
    // Static because QApplication keeps using argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "tessaview";
    static char* argv[] = {name, nullptr};
    QApplication own(argc, argv);
    return run();
  }
  if (qobject_cast<QApplication*>(app) == nullptr) return E_FAIL;
  if (QThread::currentThread() == app->thread()) return run();
  HRESULT hr = E_FAIL;
  // Blocks until the frame closes, which keeps the captured references valid; the application's
  // thread must be running its event loop. Called from that same thread it would deadlock, hence
  // the direct run above.
  QMetaObject::invokeMethod(
      app, [&] { hr = run(); }, Qt::BlockingQueuedConnection);
  return hr;
}

namespace tv::dshow {

PropertyFrameHook SetPropertyFrameHook(PropertyFrameHook hook) {
  tv::MutexLock lock(g_hookMutex);
  // After the swap the parameter holds the former hook, so the caller can put it back later.
  std::swap(Hook(), hook);
  return hook;
}

}  // namespace tv::dshow
