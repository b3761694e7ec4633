// Building and running small graphs, and loading and registering in-process servers,
// in the tests of this layer and of the filters above it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dshow/streams.h"
#include "media_probe.h"
#include "test_filters.h"
#include "win32/module.h"

namespace tv::dshow_test {

template <class T>
T* CreateObject(REFCLSID clsid, REFIID iid) {
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, &p), S_OK);
  return static_cast<T*>(p);
}

// Calls an in-process server's export `name` (DllRegisterServer ...); E_FAIL when the
// module lacks it.
HRESULT CallExport(HMODULE module, const char* name);

// The friendly names a device category lists, or nullopt when it answers S_FALSE;
// `clsids` (when given) receives the class each entry is bound to, in order.
std::optional<std::vector<std::u16string>> CategoryNames(
    REFCLSID category, std::vector<std::u16string>* clsids = nullptr);

// The first pin of `filter` in direction `dir`; referenced.
IPin* FirstPin(IBaseFilter* filter, PIN_DIRECTION dir);

// A graph of filters added in order; released with the graph.
class Graph {
 public:
  Graph();
  ~Graph();
  IGraphBuilder* builder() { return m_graph; }
  IMediaControl* control() { return m_control; }
  IMediaEvent* events() { return m_events; }
  void Add(IBaseFilter* f, const char16_t* name);
  HRESULT ConnectDirect(IBaseFilter* from, IBaseFilter* to);
  HRESULT Connect(IBaseFilter* from, IBaseFilter* to);
  std::vector<std::u16string> FilterNames();

 private:
  IGraphBuilder* m_graph = nullptr;
  IMediaControl* m_control = nullptr;
  IMediaEvent* m_events = nullptr;
};

// Runs source -> [middle] -> AVI Mux -> File Writer into `path`: waits for the
// source to finish and, when it ends its stream, for the graph to complete;
// then stops. Returns the result of Run; the stop's goes to *stopResult, else it
// must be S_OK.
HRESULT RecordAvi(TestSource* source, IBaseFilter* middle, const std::string& path,
                  bool waitForCompletion = true, bool intelligent = false,
                  std::vector<std::u16string>* filterNames = nullptr,
                  HRESULT* stopResult = nullptr);

}  // namespace tv::dshow_test
