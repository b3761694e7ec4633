// A property page driven alone, as its frame drives it: made by CLSID, given a
// site that records what the page reports, connected to one object and activated
// in a window of its own; and the user's actions on the page's controls.
// Thread-bound: the test's user-interface thread.
#pragma once

#include <QWidget>
#include <memory>
#include <vector>

#include "dshow/olectl.h"
#include "dshow/streams.h"

namespace tv::dshow_test {

class PageHarness {
 public:
  // Creates the page; *hr (when given) receives the failure of creation or of
  // connection, and the harness then holds no page or an unconnected one.
  PageHarness(REFCLSID page, IUnknown* object, HRESULT* hr = nullptr);
  ~PageHarness();
  PageHarness(const PageHarness&) = delete;
  PageHarness& operator=(const PageHarness&) = delete;

  IPropertyPage* Page() const { return page_; }
  HRESULT Activate();
  HRESULT Deactivate();
  // SetObjects(0): the page lets go of its object, as when the frame closes.
  HRESULT Disconnect();
  // The page's dialog window while it is active.
  QWidget* Dialog() const;
  // Times the page told its site it is dirty.
  int DirtyReports() const;

 private:
  class Site;
  IPropertyPage* page_ = nullptr;
  Site* site_ = nullptr;
  std::unique_ptr<QWidget> host_;
  bool connected_ = false;
};

// Serves the templates' classes in this process (CoRegisterClassObject) for the
// object's life, so pages of a module that is not loaded can be made by CLSID.
class ScopedClassRegistration {
 public:
  ScopedClassRegistration(const CFactoryTemplate* templates, size_t count);
  ~ScopedClassRegistration();
  ScopedClassRegistration(const ScopedClassRegistration&) = delete;
  ScopedClassRegistration& operator=(const ScopedClassRegistration&) = delete;

 private:
  std::vector<DWORD> cookies_;
};

// What a user does: clicks a button, picks a list entry, types into an edit
// (replacing its text), moves a track bar's thumb.
void Click(QWidget* dialog, int id);
void Pick(QWidget* dialog, int id, int index);
void Type(QWidget* dialog, int id, const QString& text);
void Drag(QWidget* dialog, int id, int position);

}  // namespace tv::dshow_test
