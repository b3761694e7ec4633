// The QApplication of a Qt test process, on the offscreen platform (no display).
#pragma once

#include <QApplication>

namespace tv::test {

// Created on first use on the calling thread (the test's main thread) and kept for
// the life of the process.
QApplication& QtApp();

}  // namespace tv::test
