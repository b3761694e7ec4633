/* The host side of the machine-vision library's frame-grabber interface: what an
 * acquisition plug-in sees of the library that loads it.
 *
 * A plug-in exports one function, FGInit, which fills the class table the host
 * hands it with the interface's settings, defaults and operations. The host then
 * drives an instance through the operations as the library's open, grab, info,
 * set, get and close operators do. Every operation answers HACQ_OK or an error
 * code of the library.
 *
 * The services below the operations (image creation, allocation, error and spy
 * reports, global variables) are exported by the loading program itself: the
 * plug-in resolves them from the executable when it is loaded.
 *
 * Thread-safety: the host calls the operations of one instance one at a time;
 * the services are thread-safe. */
#ifndef HALCON_HACQ_H
#define HALCON_HACQ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Default visibility on both sides: the program exports the services, and a
 * plug-in built with hidden visibility still looks them up outside itself. */
#define HACQ_HOST_API __attribute__((visibility("default")))

/* The library's answer of every operation and service: HACQ_OK, or an error code. */
typedef int32_t HacqStatus;
#define HACQ_OK 1

/* The host's own code for an open that found no instance slot (OpenRequest
 * answered none); not an answer of any plug-in. */
#define HACQ_ERR_NO_INSTANCE 5399

/* The call context of one operator; opaque to plug-ins. */
typedef struct HacqProcContext* HacqProc;
/* A key of the library's data base; plug-ins pass NULL. */
typedef void* Hkey;

/* A parameter value. */
typedef enum HacqValueType {
  HACQ_VALUE_INT = 1,
  HACQ_VALUE_DOUBLE = 2,
  HACQ_VALUE_STRING = 4
} HacqValueType;

typedef struct HacqValue {
  int32_t type; /* HacqValueType */
  union {
    int64_t l;
    double d;
    const char* s; /* owned by whoever handed the value over; never written through */
  } v;
} HacqValue;

/* Pixel types of images. */
#define HACQ_IMAGE_BYTE 1     /* 8 bits per pixel */
#define HACQ_IMAGE_UINT2 1024 /* 16-bit unsigned */

/* An image object of the host. data holds width x height pixels without padding;
 * bits is the number of significant bits of a HACQ_IMAGE_UINT2 image. */
typedef struct HacqImage {
  int32_t kind;
  int32_t width;
  int32_t height;
  int32_t bits;
  void* data;
} HacqImage;

/* The parameters of an open, as given by the caller (or the interface's
 * defaults). Strings are the caller's: a plug-in reads them only. */
typedef struct HacqOpenParams {
  int64_t horizontal_resolution;
  int64_t vertical_resolution;
  int64_t image_width;
  int64_t image_height;
  int64_t start_x; /* first start value: the left margin of the image part */
  int64_t start_y; /* second start value: the top margin */
  int64_t field;
  int64_t bits_per_channel;
  const char* color_space;
  double gain;
  int64_t external_trigger; /* nonzero: triggered externally */
  const char* camera_type;
  const char* device;
  int64_t port;
  int64_t line_in;
} HacqOpenParams;

struct HacqClass;

/* One open instance. Open writes image_width and image_height (the size of the
 * images Grab delivers) and num_channels; the rest is the caller's. */
typedef struct HacqInstance {
  HacqOpenParams params;
  int64_t num_channels;
  int32_t busy;              /* the instance's flag: a grab of it is outstanding */
  int32_t time_stamp_wanted; /* nonzero: the plug-in notes the time of each grab */
  void* private_data;        /* the plug-in's record of the instance */
  struct HacqClass* fg_class;
} HacqInstance;

/* The most instances the host keeps per class, and the most images one grab
 * hands back. */
#define HACQ_MAX_INSTANCES 8
#define HACQ_MAX_IMAGES 4
/* The operation slots besides the seven named ones. */
#define HACQ_OTHER_OPERATIONS 6

typedef HacqStatus (*HacqOperation)(HacqProc proc, HacqInstance* instance);

/* The class table of one interface, filled by FGInit. */
typedef struct HacqClass {
  /* The four class settings ahead of the instance list; the last is the most
   * instances the interface serves at once. */
  int32_t settings[3];
  int32_t max_instances;
  HacqInstance* instances[HACQ_MAX_INSTANCES]; /* the host's open instances, NULL-padded */
  int32_t num_instances;

  /* Picks the plug-in's slot for the instance; the instance, or NULL for none. */
  HacqInstance* (*OpenRequest)(HacqProc proc, HacqInstance* instance);
  HacqStatus (*Open)(HacqProc proc, HacqInstance* instance);
  HacqStatus (*Close)(HacqProc proc, HacqInstance* instance);
  /* Creates the images with HNewImage into images[0..] (HACQ_MAX_IMAGES entries). */
  HacqStatus (*Grab)(HacqProc proc, HacqInstance* instance, HacqImage** images,
                     int32_t* num_images);
  /* text: a constant text of the plug-in; values: NULL or a list allocated from
   * the host (HXAlloc or HFgGetDefaults) that the caller frees with HXFree. */
  HacqStatus (*Info)(HacqProc proc, int32_t query, const char** text, HacqValue** values,
                     int32_t* num_values);
  HacqStatus (*SetParam)(HacqProc proc, HacqInstance* instance, const char* name,
                         const HacqValue* value, int32_t num_values);
  /* A string value stays valid until the next GetParam of the instance. */
  HacqStatus (*GetParam)(HacqProc proc, HacqInstance* instance, const char* name, HacqValue* value,
                         int32_t* num_values);
  HacqOperation other[HACQ_OTHER_OPERATIONS];

  /* The defaults of an open that names no parameter. */
  HacqOpenParams defaults;
} HacqClass;

/* The plug-in's entry point. */
typedef HacqStatus (*HacqInitFunction)(HacqProc proc, HacqClass* fg_class);
#define HACQ_INIT_NAME "FGInit"

/* ---- services of the host, exported by the loading program ---- */

/* The library's run-time switches: the operator spy reports calls when both of
 * its flags are set. */
typedef struct HacqRunInfo {
  int32_t spy_on;
  int32_t spy_calls;
} HacqRunInfo;
extern HACQ_HOST_API HacqRunInfo HROInfo;
/* Nonzero: allocations go through HXAllocMemCheck with the caller's file and line. */
extern HACQ_HOST_API int32_t HTraceMemory;

/* The interface's defaults as a value list allocated from the host (free it
 * with HXFree), in the order of HacqOpenParams. */
HACQ_HOST_API HacqStatus HFgGetDefaults(HacqProc proc, const HacqClass* fg_class,
                                        HacqValue** values, int32_t* num_values);
/* A new image of the host with room for width x height pixels of `kind`. */
HACQ_HOST_API HacqStatus HNewImage(HacqProc proc, HacqImage** image, int32_t kind, int32_t width,
                                   int32_t height);
/* Reports an error of a call; the answer is what the caller passes on (HACQ_OK:
 * the call's own result). */
HACQ_HOST_API HacqStatus HProcessErr(const char* text, HacqStatus result, int32_t line,
                                     const char* file);
/* Memory of the host. */
HACQ_HOST_API HacqStatus HXAlloc(HacqProc proc, uint64_t size, void** pointer);
HACQ_HOST_API HacqStatus HXAllocMemCheck(HacqProc proc, uint64_t size, const char* file,
                                         int32_t line, void** pointer);
HACQ_HOST_API HacqStatus HXFree(HacqProc proc, void* pointer);

/* Global variables of the library. */
#define GV_READ_INFO 1
#define GV_WRITE_INFO 2
/* Reads (GV_READ_INFO: into *lval) or writes (GV_WRITE_INFO: *lval, 0 when lval
 * is NULL) the global variable `id`; the other value arguments are unused. */
HACQ_HOST_API HacqStatus HAccessGlVar(HacqProc proc, int32_t id, int32_t mode, int64_t* lval,
                                      double dval, const char* sval, Hkey key, int64_t index);
/* The operator spy: reports a call's text before the call. */
HACQ_HOST_API void IOSpyProcCall(const char* text, int32_t line, const char* file);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* HALCON_HACQ_H */
