/*
 * Builds DirectShow graphs for tests, runs them and reads back what they hold. Graph owns a filter
 * graph manager and two interfaces queried from it, and its connect methods find their pins
 * through FirstPin. RecordAvi puts these together: it adds the filters, connects them from the
 * source downwards, runs, waits, stops and then lists the filters. CategoryNames and CallExport
 * need no graph. References are counted by hand; FirstPin passes the one it obtained on to its
 * caller.
 */
#include "graph_helpers.h"

namespace tv::dshow_test {

HRESULT CallExport(HMODULE module, const char* name) {
  auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, name));
  EXPECT_NE(fn, nullptr) << name;
  return fn != nullptr ? fn() : E_FAIL;
}

std::optional<std::vector<std::u16string>> CategoryNames(REFCLSID category,
                                                         std::vector<std::u16string>* clsids) {
  ICreateDevEnum* devenum =
      CreateObject<ICreateDevEnum>(CLSID_SystemDeviceEnum, IID_ICreateDevEnum);
  IEnumMoniker* monikers = nullptr;
  HRESULT hr = devenum->CreateClassEnumerator(category, &monikers, 0);
  devenum->Release();
  // S_FALSE is a success code that means the category has nothing to enumerate, and the pointer
  // stays null. Leaving here keeps the loop below from calling through it.
  if (hr == S_FALSE) {
    EXPECT_EQ(monikers, nullptr);
    return std::nullopt;
  }
  EXPECT_EQ(hr, S_OK);
  std::vector<std::u16string> names;
  IMoniker* m = nullptr;
  ULONG got = 0;
  while (monikers->Next(1, &m, &got) == S_OK) {
    IPropertyBag* bag = nullptr;
    EXPECT_EQ(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)),
              S_OK);
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(bag->Read(u"FriendlyName", &v, nullptr), S_OK);
    EXPECT_EQ(v.vt, VT_BSTR);
    names.emplace_back(v.bstrVal);
    // Frees the string, already copied into names, and resets the type to VT_EMPTY so that the
    // same VARIANT can take the next property.
    VariantClear(&v);
    if (clsids != nullptr) {
      EXPECT_EQ(bag->Read(u"CLSID", &v, nullptr), S_OK);
      // An entry whose CLSID is not a string still adds an empty one, so the classes stay in step
      // with the names.
      clsids->emplace_back(v.vt == VT_BSTR ? v.bstrVal : u"");
      VariantClear(&v);
    }
    bag->Release();
    m->Release();
  }
  monikers->Release();
  return names;
}

IPin* FirstPin(IBaseFilter* filter, PIN_DIRECTION dir) {
  IEnumPins* pins = nullptr;
  if (FAILED(filter->EnumPins(&pins))) return nullptr;
  IPin* pin = nullptr;
  ULONG got = 0;
  while (pins->Next(1, &pin, &got) == S_OK) {
    PIN_DIRECTION d;
    pin->QueryDirection(&d);
    // Leaving by break keeps the reference that Next gave, for the caller. A pin of the other
    // direction is released and nulled, so null comes back when none matches.
    if (d == dir) break;
    pin->Release();
    pin = nullptr;
  }
  pins->Release();
  return pin;
}

Graph::Graph() {
  m_graph = CreateObject<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
  m_graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&m_control));
  m_graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&m_events));
}

Graph::~Graph() {
  m_control->Stop();
  m_events->Release();
  m_control->Release();
  m_graph->Release();
}

void Graph::Add(IBaseFilter* f, const char16_t* name) {
  EXPECT_TRUE(SUCCEEDED(m_graph->AddFilter(f, name)));
}

HRESULT Graph::ConnectDirect(IBaseFilter* from, IBaseFilter* to) {
  IPin* out = FirstPin(from, PINDIR_OUTPUT);
  IPin* in = FirstPin(to, PINDIR_INPUT);
  // A null media type leaves the choice to the two pins, and no filter is put between them. E_FAIL
  // also covers a filter without a pin in the needed direction.
  HRESULT hr = out && in ? m_graph->ConnectDirect(out, in, nullptr) : E_FAIL;
  if (out) out->Release();
  if (in) in->Release();
  return hr;
}

HRESULT Graph::Connect(IBaseFilter* from, IBaseFilter* to) {
  IPin* out = FirstPin(from, PINDIR_OUTPUT);
  IPin* in = FirstPin(to, PINDIR_INPUT);
  // Unlike ConnectDirect, this lets the graph manager insert filters between the pins; FilterNames
  // then lists them too.
  HRESULT hr = out && in ? m_graph->Connect(out, in) : E_FAIL;
  if (out) out->Release();
  if (in) in->Release();
  return hr;
}

std::vector<std::u16string> Graph::FilterNames() {
  std::vector<std::u16string> names;
  IEnumFilters* filters = nullptr;
  m_graph->EnumFilters(&filters);
  IBaseFilter* f = nullptr;
  ULONG got = 0;
  while (filters->Next(1, &f, &got) == S_OK) {
    FILTER_INFO info;
    f->QueryFilterInfo(&info);
    names.emplace_back(info.achName);
    // QueryFilterInfo hands out a counted reference to the graph, which would otherwise keep the
    // graph alive.
    if (info.pGraph) info.pGraph->Release();
    f->Release();
  }
  filters->Release();
  return names;
}

HRESULT RecordAvi(TestSource* source, IBaseFilter* middle, const std::string& path,
                  bool waitForCompletion, bool intelligent,
                  std::vector<std::u16string>* filterNames, HRESULT* stopResult) {
  Graph g;
  IBaseFilter* mux = CreateObject<IBaseFilter>(CLSID_AviDest, IID_IBaseFilter);
  IBaseFilter* writer = CreateObject<IBaseFilter>(CLSID_FileWriter, IID_IBaseFilter);
  IFileSinkFilter* sink = nullptr;
  writer->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&sink));
  std::u16string wide(path.begin(), path.end());
  EXPECT_EQ(sink->SetFileName(wide.c_str(), nullptr), S_OK);
  sink->Release();
  g.Add(source, u"Source");
  if (middle) g.Add(middle, u"Middle");
  g.Add(mux, u"AVI Mux");
  g.Add(writer, u"File Writer");
  IBaseFilter* up = source;
  if (middle) {
    // The intelligent flag affects this link alone; the links to the mux and the writer are
    // direct.
    EXPECT_EQ(intelligent ? g.Connect(source, middle) : g.ConnectDirect(source, middle), S_OK);
    up = middle;
  }
  EXPECT_EQ(g.ConnectDirect(up, mux), S_OK);
  EXPECT_EQ(g.ConnectDirect(mux, writer), S_OK);
  HRESULT hr = g.control()->Run();
  if (SUCCEEDED(hr)) {
    EXPECT_TRUE(source->WaitUntilDone(60000));
    // A source created with endOfStream false never leads to EC_COMPLETE, so its caller must pass
    // false here or the wait runs into its 60 seconds.
    if (waitForCompletion) {
      long code = 0;
      EXPECT_EQ(g.events()->WaitForCompletion(60000, &code), S_OK);
      EXPECT_EQ(code, EC_COMPLETE);
    }
  }
  HRESULT stopped = g.control()->Stop();
  if (stopResult != nullptr)
    *stopResult = stopped;
  else
    EXPECT_EQ(stopped, S_OK);
  if (filterNames) *filterNames = g.FilterNames();
  mux->Release();
  writer->Release();
  return hr;
}

}  // namespace tv::dshow_test
