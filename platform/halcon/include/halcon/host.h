// The host of an acquisition plug-in: loads it, drives its operations as the
// machine-vision library's operators do, and records what the plug-in asked of
// the host's services, so tests and the hacq-run program see the plug-in from
// the outside.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "halcon/hacq.h"

// The call context of one operator: the images created during it.
struct HacqProcContext {
  std::vector<std::unique_ptr<HacqImage>> images;
  std::vector<std::unique_ptr<uint8_t[]>> pixels;
};

namespace tv::halcon {

// What the plug-in asked of the services, in order. Thread-safe.
struct ErrorReport {
  std::string text;
  HacqStatus result;
  int32_t line;
  std::string file;
};
struct SpyReport {
  std::string text;
  int32_t line;
  std::string file;
};
struct AllocationReport {
  uint64_t size;
  bool checked;  // through HXAllocMemCheck
  std::string file;
  int32_t line;
};
struct GlobalAccess {
  int32_t id;
  int32_t mode;   // GV_READ_INFO or GV_WRITE_INFO
  int64_t value;  // the value read or written
};

class Recorder {
 public:
  // Forgets every report, the failure switches and the global variables; the
  // spy and memory-tracing switches go off and HProcessErr answers HACQ_OK.
  static void Reset();
  static std::vector<ErrorReport> Errors();
  static std::vector<SpyReport> Spies();
  static std::vector<AllocationReport> Allocations();
  static std::vector<GlobalAccess> GlobalAccesses();
  // Host memory handed out and not yet freed with HXFree.
  static size_t LiveAllocations();
  // The n-th allocation (HXAlloc, HXAllocMemCheck, HFgGetDefaults) or image
  // creation from now fails (1: the next one); 0 switches the failure off.
  static void FailAllocation(int n);
  static void FailImage(int n);
  // What HProcessErr answers.
  static void SetProcessErrAnswer(HacqStatus answer);
  static int64_t GlobalVariable(int32_t id);
  static void SetGlobalVariable(int32_t id, int64_t value);
};

// A value handed back by Info or GetParam, copied out of the plug-in's memory.
struct Value {
  int32_t type = 0;
  int64_t l = 0;
  double d = 0;
  std::string s;
};

// One image of a grab, copied out of the host's image object.
struct Image {
  int32_t kind = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t bits = 0;
  std::vector<uint8_t> data;  // width x height pixels, 1 or 2 bytes each
};

// The open parameters of an instance, owning the strings the record points to.
// Thread-bound.
class OpenParams {
 public:
  explicit OpenParams(const HacqOpenParams& defaults);
  OpenParams(const OpenParams&) = delete;
  OpenParams& operator=(const OpenParams&) = delete;
  // Sets a parameter by its name (the field names of HacqOpenParams); false with
  // a message for an unknown name or a value that is not of its type.
  bool Set(const std::string& name, const std::string& value, std::string* error);
  HacqOpenParams& record() { return params_; }

 private:
  HacqOpenParams params_;
  std::string colorSpace_, cameraType_, device_;
};

class Host;

// An instance of the library, registered in the class's instance list while it
// lives. Thread-bound.
class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  HacqInstance& record() { return record_; }
  OpenParams& params() { return params_; }

 private:
  friend class Host;
  Instance(Host& host, const HacqOpenParams& defaults);
  Host& host_;
  OpenParams params_;
  HacqInstance record_{};
};

// Loads one plug-in and calls its operations. Thread-bound.
class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Loads the module and calls its FGInit; FGInit's answer, or 0 with a message
  // when the module or its entry point cannot be found.
  HacqStatus Load(const std::string& path, std::string* error);
  HacqClass& fg_class() { return class_; }

  // A new instance with the interface's defaults, in the class's instance list.
  std::unique_ptr<Instance> NewInstance();
  // OpenRequest and Open, as the open operator calls them; HACQ_ERR_NO_INSTANCE
  // when OpenRequest found no slot.
  HacqStatus Open(Instance& instance);
  HacqStatus Close(Instance& instance);
  HacqStatus Grab(Instance& instance, std::vector<Image>* images);
  HacqStatus Info(int32_t query, std::string* text, std::vector<Value>* values);
  HacqStatus SetParam(Instance& instance, const std::string& name, const HacqValue& value);
  HacqStatus GetParam(Instance& instance, const std::string& name, Value* value);
  HacqStatus Other(int slot, Instance& instance);

 private:
  friend class Instance;
  void Register(HacqInstance* instance);
  void Unregister(HacqInstance* instance);

  void* module_ = nullptr;  // never unloaded: the plug-in's SDK copy keeps threads
  HacqClass class_{};
};

// Writes one grab as a binary PGM (one image; 16-bit samples above 8 bits) or
// PPM (three images red, green, blue of 8 bits); false with a message.
bool WriteImageFile(const std::vector<Image>& images, const std::string& path, std::string* error);

}  // namespace tv::halcon
