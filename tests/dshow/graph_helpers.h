// Building and running small graphs in the tests of this folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dshow/streams.h"
#include "media_probe.h"
#include "test_filters.h"

namespace tv::dshow_test {

template <class T>
T* CreateObject(REFCLSID clsid, REFIID iid) {
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, &p), S_OK);
  return static_cast<T*>(p);
}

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
// then stops. Returns the result of Run.
HRESULT RecordAvi(TestSource* source, IBaseFilter* middle, const std::string& path,
                  bool waitForCompletion = true, bool intelligent = false,
                  std::vector<std::u16string>* filterNames = nullptr);

// The number of video frames ffprobe decodes from `path`, -1 when it fails.
int ProbeFrameCount(const std::string& path);

// Every frame of the file's video stream decoded and converted to `format`
// (an AVPixelFormat), top row first, rows packed without padding.
std::vector<std::vector<uint8_t>> DecodeFrames(const std::string& path, int format, int* width,
                                               int* height);

}  // namespace tv::dshow_test
