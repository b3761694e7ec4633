// The up-down control of a number edit: a click (or a held button, accelerated)
// reports its step to the owner before the control moves. Thread-bound.
#pragma once

#include <QSpinBox>
#include <functional>

class CSpinButton : public QSpinBox {
 public:
  // onStep(step) runs before the control takes the step.
  CSpinButton(QWidget* parent, std::function<void(int)> onStep)
      : QSpinBox(parent), m_onStep(std::move(onStep)) {}

  void stepBy(int steps) override {
    if (m_onStep) m_onStep(steps);
    QSpinBox::stepBy(steps);
  }

 private:
  std::function<void(int)> m_onStep;
};
