#include "ui/controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QToolButton>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "win32/systime.h"

namespace tv::ui {
namespace {

const char kSortedProperty[] = "tv.sorted";

// Sends `message` from `control` to its dialog, if both are still there.
void Notify(const QPointer<QWidget>& dialog, QWidget* control, UINT message, WPARAM wParam) {
  if (dialog) SendMessageW(dialog, message, wParam, LPARAM(HwndOf(control)));
}

template <class T>
T* Place(T* control, int id) {
  SetDlgCtrlID(control, id);
  return control;
}

QWidget* ParentOr(QWidget* dialog, QWidget* parent) {
  return parent ? parent : dialog;
}

int TrackCode(int action) {
  switch (action) {
    case QAbstractSlider::SliderSingleStepAdd:
      return TB_LINEDOWN;
    case QAbstractSlider::SliderSingleStepSub:
      return TB_LINEUP;
    case QAbstractSlider::SliderPageStepAdd:
      return TB_PAGEDOWN;
    case QAbstractSlider::SliderPageStepSub:
      return TB_PAGEUP;
    case QAbstractSlider::SliderToMinimum:
      return TB_TOP;
    case QAbstractSlider::SliderToMaximum:
      return TB_BOTTOM;
    case QAbstractSlider::SliderMove:
      return TB_THUMBTRACK;
    default:
      return -1;
  }
}

// The up-down control: two arrow buttons over the buddy's number. A held arrow
// repeats on the control's own window timer, so its steps follow the process clock
// whoever delivers the timer. The arrows take no focus: Tab goes from field to
// field, and the Up and Down keys in the buddy step it as the arrows do.
class UpDownControl final : public MessageWindow<QWidget> {
 public:
  UpDownControl(QWidget* dialog, QLineEdit* buddy, QWidget* parent)
      : MessageWindow<QWidget>(parent), dialog_(dialog), buddy_(buddy) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (int step : {-1, 1}) {
      auto* b = new QToolButton(this);
      b->setArrowType(step > 0 ? Qt::UpArrow : Qt::DownArrow);
      b->setObjectName(step > 0 ? QStringLiteral("up") : QStringLiteral("down"));
      b->setFocusPolicy(Qt::NoFocus);
      layout->addWidget(b);
      QObject::connect(b, &QToolButton::pressed, this, [this, step] { Press(step); });
      // Also when the pointer leaves the held arrow: the steps pause until it is back.
      QObject::connect(b, &QToolButton::released, this, [this] {
        held_ = 0;
        KillTimer(this, UPDOWN_REPEAT_TIMER);
      });
    }
    if (buddy_) buddy_->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* e) override {
    // The type first: the buddy, while it is destroyed, is a QLineEdit no more.
    if (e->type() != QEvent::KeyPress || watched != buddy_) return false;
    auto* key = static_cast<QKeyEvent*>(e);
    if (key->key() != Qt::Key_Up && key->key() != Qt::Key_Down) return false;
    // A held key steps faster as a held arrow does, from its first press.
    if (!key->isAutoRepeat()) pressedAt_ = GetTickCount64();
    Step(key->key() == Qt::Key_Up ? 1 : -1);
    return true;
  }

  void OnTimer(UINT_PTR id) override {
    if (id != UPDOWN_REPEAT_TIMER || held_ == 0) return;
    SetTimer(this, UPDOWN_REPEAT_TIMER, kRepeatMs);
    Step(held_);
  }

  void SetRange(int low, int high) {
    low_ = low;
    high_ = high;
  }
  int Low() const { return low_; }
  int High() const { return high_; }

  BOOL SetAccel(size_t count, const UDACCEL* table) {
    if (count == 0 || !table) return FALSE;
    accel_.assign(table, table + count);
    return TRUE;
  }
  size_t GetAccel(size_t room, UDACCEL* table) const {
    if (table) std::copy_n(accel_.begin(), std::min(room, accel_.size()), table);
    return accel_.size();
  }

  // The buddy's number; *error TRUE (and the last position) when it holds none
  // or one outside the range.
  int Pos(BOOL* error) const {
    bool ok = false;
    int v = buddy_ ? buddy_->text().trimmed().toInt(&ok) : 0;
    bool bad = !ok || v < std::min(low_, high_) || v > std::max(low_, high_);
    if (error) *error = bad;
    return bad ? pos_ : v;
  }

  // Clamps to the range and rewrites the buddy; answers the previous position.
  int SetPos(int p) {
    int previous = Pos(nullptr);
    pos_ = std::clamp(p, std::min(low_, high_), std::max(low_, high_));
    if (buddy_) buddy_->setText(QString::number(pos_));
    return previous;
  }

 private:
  static constexpr UINT kDelayMs = 500;  // before a held arrow repeats
  static constexpr UINT kRepeatMs = 50;

  void Press(int step) {
    held_ = step;
    pressedAt_ = GetTickCount64();
    SetTimer(this, UPDOWN_REPEAT_TIMER, kDelayMs);
    Step(step);
  }

  // The increment of the time the arrow has been held.
  int Increment() const {
    const ULONGLONG held = GetTickCount64() - pressedAt_;
    UINT inc = accel_.empty() ? 1 : accel_.front().nInc;
    for (size_t i = 1; i < accel_.size(); ++i)
      if (held >= ULONGLONG(accel_[i].nSec) * 1000) inc = accel_[i].nInc;
    return int(std::min<UINT>(inc, INT_MAX));
  }

  void Step(int step) {
    const int pos = Pos(nullptr);
    const int delta = step * Increment();
    NMUPDOWN nm{{HwndOf(this), UINT_PTR(GetDlgCtrlID(this)), UDN_DELTAPOS},
                pos,
                high_ >= low_ ? delta : -delta};
    if (dialog_ && SendMessageW(dialog_, WM_NOTIFY, nm.hdr.idFrom, LPARAM(&nm)) != 0) return;
    SetPos(int(std::clamp<int64_t>(int64_t(pos) + nm.iDelta, INT_MIN, INT_MAX)));
  }

  QPointer<QWidget> dialog_;
  QPointer<QLineEdit> buddy_;
  int low_ = 0;
  int high_ = 100;
  int pos_ = 0;
  std::vector<UDACCEL> accel_{{0, 1}, {2, 5}, {5, 20}};
  int held_ = 0;  // the held arrow's direction, 0 while none is held
  ULONGLONG pressedAt_ = 0;
};

LRESULT ComboMessage(QComboBox* c, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case CB_ADDSTRING: {
      if (lParam == 0) return CB_ERR;
      QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(lParam));
      int at = c->count();
      if (c->property(kSortedProperty).toBool()) {
        at = 0;
        while (at < c->count() && c->itemText(at).compare(text, Qt::CaseInsensitive) <= 0) ++at;
      }
      // Qt selects the first item added; a Windows list keeps no selection.
      const bool none = c->currentIndex() < 0;
      c->insertItem(at, text);
      if (none) c->setCurrentIndex(-1);
      return at;
    }
    case CB_GETCOUNT:
      return c->count();
    case CB_GETCURSEL:
      return c->currentIndex() < 0 ? CB_ERR : c->currentIndex();
    case CB_RESETCONTENT:
      c->clear();
      return 0;
    case CB_SETCURSEL: {
      int index = int(wParam);
      if (index < 0 || index >= c->count()) {
        c->setCurrentIndex(-1);
        return CB_ERR;
      }
      c->setCurrentIndex(index);
      return index;
    }
    case CB_FINDSTRINGEXACT: {
      if (lParam == 0 || c->count() == 0) return CB_ERR;
      QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(lParam));
      int start = int(wParam);
      if (start < -1 || start >= c->count()) start = -1;
      for (int k = 1; k <= c->count(); ++k) {
        int i = (start + k) % c->count();
        if (c->itemText(i).compare(text, Qt::CaseInsensitive) == 0) return i;
      }
      return CB_ERR;
    }
    default:
      return 0;
  }
}

LRESULT TrackBarMessage(QSlider* s, UINT message, WPARAM wParam, LPARAM lParam) {
  (void)wParam;
  switch (message) {
    case TBM_GETPOS:
      return s->value();
    case TBM_GETRANGEMIN:
      return s->minimum();
    case TBM_GETRANGEMAX:
      return s->maximum();
    case TBM_SETPOS:
      s->setValue(int(lParam));
      return 0;
    case TBM_SETRANGEMIN:
      s->setMinimum(int(lParam));
      return 0;
    case TBM_SETRANGEMAX:
      s->setMaximum(int(lParam));
      return 0;
    case TBM_SETTICFREQ:
      s->setTickInterval(int(wParam));
      s->setTickPosition(QSlider::TicksBelow);
      return 0;
    default:
      return 0;
  }
}

LRESULT UpDownMessage(UpDownControl* u, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case UDM_SETRANGE32:
      u->SetRange(int(wParam), int(lParam));
      return 0;
    case UDM_GETRANGE32:
      if (wParam) *reinterpret_cast<int*>(wParam) = u->Low();
      if (lParam) *reinterpret_cast<int*>(lParam) = u->High();
      return 0;
    case UDM_SETPOS32:
      return u->SetPos(int(lParam));
    case UDM_GETPOS32:
      return u->Pos(reinterpret_cast<BOOL*>(lParam));
    case UDM_SETACCEL:
      return u->SetAccel(size_t(wParam), reinterpret_cast<const UDACCEL*>(lParam));
    case UDM_GETACCEL:
      return LRESULT(u->GetAccel(size_t(wParam), reinterpret_cast<UDACCEL*>(lParam)));
    default:
      return 0;
  }
}

}  // namespace

QLineEdit* CreateEdit(QWidget* dialog, int id, QWidget* parent) {
  auto* e = Place(new QLineEdit(ParentOr(dialog, parent)), id);
  QPointer<QWidget> target(dialog);
  QObject::connect(e, &QLineEdit::textChanged, e, [target, e] {
    Notify(target, e, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(e), EN_CHANGE));
  });
  return e;
}

QPlainTextEdit* CreateMultiLineEdit(QWidget* dialog, int id, QWidget* parent) {
  auto* e = Place(new QPlainTextEdit(ParentOr(dialog, parent)), id);
  QPointer<QWidget> target(dialog);
  QObject::connect(e, &QPlainTextEdit::textChanged, e, [target, e] {
    Notify(target, e, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(e), EN_CHANGE));
  });
  return e;
}

namespace {

// The radio buttons of `r`'s parent: one group, as its clicks treat them.
QList<QRadioButton*> RadioGroup(const QAbstractButton* r) {
  return r->parentWidget()->findChildren<QRadioButton*>(Qt::FindDirectChildrenOnly);
}

// A group of radio buttons is one Tab stop, its checked button (the first while
// none is): the others are reached with the arrow keys or the mouse.
void SetRadioTabStop(const QAbstractButton* r) {
  const QList<QRadioButton*> group = RadioGroup(r);
  QRadioButton* stop = group.isEmpty() ? nullptr : group.front();
  for (QRadioButton* b : group)
    if (b->isChecked()) {
      stop = b;
      break;
    }
  for (QRadioButton* b : group) b->setFocusPolicy(b == stop ? Qt::StrongFocus : Qt::ClickFocus);
}

// The arrow keys in a group of radio buttons: the next or previous enabled one
// (round the group) takes the focus and is clicked, as an automatic radio
// button is.
class RadioKeys final : public QObject {
 public:
  explicit RadioKeys(QAbstractButton* r) : QObject(r), r_(r) {}

  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() != QEvent::KeyPress || watched != r_) return false;
    int step = 0;
    switch (static_cast<QKeyEvent*>(e)->key()) {
      case Qt::Key_Up:
      case Qt::Key_Left:
        step = -1;
        break;
      case Qt::Key_Down:
      case Qt::Key_Right:
        step = 1;
        break;
      default:
        return false;
    }
    const QList<QRadioButton*> group = RadioGroup(r_);
    const qsizetype n = group.size();
    qsizetype at = group.indexOf(static_cast<QRadioButton*>(r_));
    for (qsizetype i = 1; i < n && at >= 0; ++i) {
      QRadioButton* next = group[((at + step * i) % n + n) % n];
      if (next->isEnabled() && next->isVisibleTo(r_->window())) {
        next->setFocus(Qt::TabFocusReason);
        next->click();
        break;
      }
    }
    return true;
  }

 private:
  QAbstractButton* r_;
};

QAbstractButton* Clicks(QWidget* dialog, QAbstractButton* b) {
  QPointer<QWidget> target(dialog);
  QObject::connect(b, &QAbstractButton::clicked, b, [target, b] {
    Notify(target, b, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(b), BN_CLICKED));
  });
  return b;
}

}  // namespace

QAbstractButton* CreatePushButton(QWidget* dialog, int id, const QString& text, QWidget* parent) {
  auto* b = Place(new QPushButton(text, ParentOr(dialog, parent)), id);
  b->setAutoDefault(false);
  return Clicks(dialog, b);
}

QAbstractButton* CreateCheckBox(QWidget* dialog, int id, const QString& text, QWidget* parent) {
  return Clicks(dialog, Place(new QCheckBox(text, ParentOr(dialog, parent)), id));
}

QAbstractButton* CreateRadioButton(QWidget* dialog, int id, const QString& text, QWidget* parent) {
  auto* r = Place(new QRadioButton(text, ParentOr(dialog, parent)), id);
  r->setAutoExclusive(false);
  // Before the notification: the handler reads the group's new state.
  QObject::connect(r, &QAbstractButton::clicked, r, [r] {
    r->setChecked(true);
    for (auto* other : RadioGroup(r))
      if (other != r) other->setChecked(false);
  });
  QObject::connect(r, &QAbstractButton::toggled, r, [r] { SetRadioTabStop(r); });
  r->installEventFilter(new RadioKeys(r));
  SetRadioTabStop(r);
  return Clicks(dialog, r);
}

QComboBox* CreateComboBox(QWidget* dialog, int id, QWidget* parent, bool sorted) {
  auto* c = Place(new QComboBox(ParentOr(dialog, parent)), id);
  c->setProperty(kSortedProperty, sorted);
  QPointer<QWidget> target(dialog);
  QObject::connect(c, &QComboBox::activated, c, [target, c] {
    Notify(target, c, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(c), CBN_SELCHANGE));
  });
  return c;
}

QSlider* CreateTrackBar(QWidget* dialog, int id, QWidget* parent) {
  auto* s = Place(new QSlider(Qt::Horizontal, ParentOr(dialog, parent)), id);
  s->setRange(0, 100);
  QPointer<QWidget> target(dialog);
  // A user's action is announced before the value moves; the message goes after
  // it, when the position is the new one. Positions set by message send nothing.
  auto pending = std::make_shared<int>(-1);
  QObject::connect(s, &QAbstractSlider::actionTriggered, s,
                   [pending](int action) { *pending = TrackCode(action); });
  QObject::connect(s, &QAbstractSlider::valueChanged, s, [target, s, pending](int value) {
    int code = *pending;
    *pending = -1;
    if (code < 0) return;
    Notify(target, s, WM_HSCROLL, MAKEWPARAM(code, code == TB_THUMBTRACK ? value : 0));
  });
  QObject::connect(s, &QAbstractSlider::sliderReleased, s, [target, s] {
    Notify(target, s, WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, s->value()));
    Notify(target, s, WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0));
  });
  return s;
}

QWidget* CreateUpDown(QWidget* dialog, int id, QLineEdit* buddy, QWidget* parent) {
  return Place(new UpDownControl(dialog, buddy, ParentOr(dialog, parent)), id);
}

QLabel* CreateStatic(QWidget* dialog, int id, const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, ParentOr(dialog, parent));
  if (id != 0) SetDlgCtrlID(l, id);
  return l;
}

QWidget* GetOwnerWindow(const QWidget* control) {
  if (!control) return nullptr;
  for (QWidget* w = control->parentWidget(); w; w = w->parentWidget()) {
    // A window that takes messages answers the no-operation message with 0; other
    // widgets leave the answer as it was.
    WindowMessage probe(WM_NULL, 0, 0);
    probe.result = 1;
    QCoreApplication::sendEvent(w, &probe);
    if (probe.result == 0 || w->isWindow()) return w;
  }
  return control->window();
}

LRESULT SendDlgItemMessageW(QWidget* dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
  QWidget* w = GetDlgItem(dialog, id);
  if (auto* c = qobject_cast<QComboBox*>(w)) return ComboMessage(c, message, wParam, lParam);
  if (auto* s = qobject_cast<QSlider*>(w)) return TrackBarMessage(s, message, wParam, lParam);
  if (auto* u = dynamic_cast<UpDownControl*>(w)) return UpDownMessage(u, message, wParam, lParam);
  if (auto* e = qobject_cast<QLineEdit*>(w)) {
    if (message == EM_SETREADONLY) e->setReadOnly(wParam != 0);
    if (message == EM_LIMITTEXT) e->setMaxLength(wParam == 0 ? 32767 : int(wParam));
    return message == EM_SETREADONLY ? TRUE : 0;
  }
  if (auto* p = qobject_cast<QPlainTextEdit*>(w)) {
    if (message == EM_SETREADONLY) p->setReadOnly(wParam != 0);
    return message == EM_SETREADONLY ? TRUE : 0;
  }
  return 0;
}

BOOL EnableDlgItem(QWidget* dialog, int id, BOOL enable) {
  QWidget* w = GetDlgItem(dialog, id);
  if (!w) return FALSE;
  w->setEnabled(enable != FALSE);
  return TRUE;
}

BOOL ShowDlgItem(QWidget* dialog, int id, BOOL show) {
  QWidget* w = GetDlgItem(dialog, id);
  if (!w) return FALSE;
  w->setVisible(show != FALSE);
  return TRUE;
}

}  // namespace tv::ui
