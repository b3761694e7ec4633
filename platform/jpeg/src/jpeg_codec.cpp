/*
 * Converts between pixel rows and JPEG streams on top of libjpeg. Encode and EncodeToMemory both
 * end in EncodeRows, which checks the shape, owns the buffers and lets RunEncoder pull rows from a
 * source and push bytes to a sink. ReadHeader and Decode share RunDecoder, and DecodeToVector
 * calls one after the other to size its vector first. The two Run functions hold the setjmp that
 * library errors and refused output jump back to, so objects that need a destructor belong in
 * their callers, not in them. The job structure passed down carries the status and message back
 * up.
 */
#include "jpeg/jpeg_codec.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>

// clang-format off
#include <cstdio>  // jpeglib.h uses FILE without including its header
#include <jerror.h>
#include <jpeglib.h>
// clang-format on

namespace tv::jpeg {
namespace {

constexpr std::uint32_t kMaxDimension = 65500;  // the format's own limit
// Size of the staging buffer, and so of the pieces a sink receives: full chunks of 65536 bytes,
// then whatever remains.
constexpr std::size_t kOutputChunk = 64 * 1024;
// DecodeToVector allocates from the header's claim before any data is checked; a few
// bytes must not be able to ask for gigabytes.
constexpr std::uint64_t kMaxDecodePixels = std::uint64_t{1} << 28;
// Bounds the array of row pointers that RunDecoder keeps on its stack.
constexpr int kRowsPerCall = 16;

// libjpeg reports errors through error_exit, which must not return: it jumps back to
// the call that started the codec. Only C frames of libjpeg and the plain callbacks
// below lie between, so no destructor is skipped.
struct ErrorManager {
  // Must stay the first member: libjpeg only knows this part, and the callbacks cast its address
  // back to the whole ErrorManager.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  int status;
  bool warningsAreErrors;
  char message[JMSG_LENGTH_MAX];
};

// Leaves through the jump buffer, so the message has to be written before this is called. The
// first status recorded wins.
[[noreturn]] void Fail(j_common_ptr cinfo, int status) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (err->status == kOk) err->status = status;
  std::longjmp(err->jump, 1);
}

void OnError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  const int code = cinfo->err->msg_code;
  const bool memory = code == JERR_OUT_OF_MEMORY;
  const bool decoding = cinfo->is_decompressor;
  // Memory is tested first, so running out while decoding gives kOutOfMemory and not kCorruptData.
  Fail(cinfo, memory ? kOutOfMemory : decoding ? kCorruptData : kLibraryError);
}

// Replaces the library's own handler, so nothing is printed. Trace messages (level 0 and up) are
// dropped, and so are warnings while encoding, where warningsAreErrors is false.
void OnMessage(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  // Warnings (level -1) are how libjpeg reports damaged data it decodes anyway.
  if (level < 0 && err->warningsAreErrors) {
    (*cinfo->err->format_message)(cinfo, err->message);
    Fail(cinfo, kCorruptData);
  }
}

void InitErrors(ErrorManager* err, bool warningsAreErrors) {
  // Fills in the whole handler table, so the two overrides have to come after it.
  jpeg_std_error(&err->pub);
  err->pub.error_exit = OnError;
  err->pub.emit_message = OnMessage;
  err->status = kOk;
  err->warningsAreErrors = warningsAreErrors;
  err->message[0] = '\0';
}

void SetDetail(std::string* detail, const char* text) {
  if (detail != nullptr) *detail = text;
}

int Samples(PixelFormat f) {
  return f == PixelFormat::kGrey ? 1 : 3;
}

// ---- Encoding ------------------------------------------------------------------

struct Destination {
  // First member for the same reason as in ErrorManager: cinfo->dest is cast back to Destination.
  jpeg_destination_mgr pub;
  const Sink* sink;
  std::uint8_t* buffer;
};

// Exceptions from the sink stop here and become a refusal, because they must not unwind through
// libjpeg's C frames.
bool Deliver(Destination* d, std::size_t n) {
  if (n == 0) return true;
  try {
    return (*d->sink)(d->buffer, n);
  } catch (...) {
    return false;
  }
}

void DestInit(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kOutputChunk;
}

// Called when the buffer is full. The whole chunk is delivered without looking at free_in_buffer,
// which libjpeg does not keep current at this point.
boolean DestEmpty(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  if (!Deliver(d, kOutputChunk)) {
    std::snprintf(reinterpret_cast<ErrorManager*>(cinfo->err)->message, JMSG_LENGTH_MAX,
                  "Output refused by the writer");
    Fail(reinterpret_cast<j_common_ptr>(cinfo), kWriteFailed);
  }
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kOutputChunk;
  return TRUE;
}

// Runs from jpeg_finish_compress and sends the used part of the buffer: with 65000 bytes still
// free, 536 go out. A failed encode does not get here, so its sink has seen whole chunks at most.
void DestTerm(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  if (!Deliver(d, kOutputChunk - d->pub.free_in_buffer)) {
    std::snprintf(reinterpret_cast<ErrorManager*>(cinfo->err)->message, JMSG_LENGTH_MAX,
                  "Output refused by the writer");
    Fail(reinterpret_cast<j_common_ptr>(cinfo), kWriteFailed);
  }
}

struct EncodeJob {
  const ImageView* image;
  const RowSource* source;
  std::uint32_t bandRows;
  JSAMPROW* rows;  // bandRows entries: the rows of the band libjpeg takes in
  int quality;
  Subsampling subsampling;
  Destination dest;
  ErrorManager err;
  jpeg_compress_struct cinfo;
};

// Holds the setjmp. The codec state lives in the job, outside this frame, so it is
// still valid after the jump; everything else is released by jpeg_destroy.
int RunEncoder(EncodeJob* job) {
  jpeg_compress_struct& cinfo = job->cinfo;
  cinfo.err = &job->err.pub;
  InitErrors(&job->err, false);
  // Set before jpeg_create_compress, since creating the codec can itself report an error and needs
  // somewhere to jump.
  if (setjmp(job->err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return job->err.status;
  }
  jpeg_create_compress(&cinfo);
  job->dest.pub.init_destination = DestInit;
  job->dest.pub.empty_output_buffer = DestEmpty;
  job->dest.pub.term_destination = DestTerm;
  cinfo.dest = &job->dest.pub;

  const ImageView& img = *job->image;
  cinfo.image_width = img.width;
  cinfo.image_height = img.height;
  switch (img.format) {
    case PixelFormat::kGrey:
      cinfo.input_components = 1;
      cinfo.in_color_space = JCS_GRAYSCALE;
      break;
    case PixelFormat::kBGR:
      cinfo.input_components = 3;
      cinfo.in_color_space = JCS_EXT_BGR;
      break;
    case PixelFormat::kRGB:
      cinfo.input_components = 3;
      cinfo.in_color_space = JCS_RGB;
      break;
  }
  // Chooses its defaults from in_color_space, so that must be set before. It also resets the
  // sampling factors, so those must be set after.
  jpeg_set_defaults(&cinfo);
  // TRUE keeps the quantisation entries within 8 bits, which baseline streams require at low
  // qualities.
  jpeg_set_quality(&cinfo, job->quality, TRUE);
  if (img.format != PixelFormat::kGrey) {
    // k444 gives luminance factors 1 x 1, k422 gives 2 x 1 and k420 gives 2 x 2.
    const int h = job->subsampling == Subsampling::k444 ? 1 : 2;
    const int v = job->subsampling == Subsampling::k420 ? 2 : 1;
    cinfo.comp_info[0].h_samp_factor = h;
    cinfo.comp_info[0].v_samp_factor = v;
    for (int c = 1; c < 3; ++c)
      cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  // next_scanline advances as rows are written. For 100 rows in bands of 40, the source is asked
  // for (0, 40), (40, 40) and (80, 20).
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint32_t first = cinfo.next_scanline;
    const std::uint32_t count = std::min(job->bandRows, cinfo.image_height - first);
    std::size_t stride = 0;
    const std::uint8_t* band = (*job->source)(first, count, &stride);
    // This frame owns the codec, so it can clean up and return without a jump. The stream already
    // delivered has no end marker.
    if (band == nullptr) {
      std::snprintf(job->err.message, JMSG_LENGTH_MAX, "No rows from the image source");
      jpeg_destroy_compress(&cinfo);
      return kSourceFailed;
    }
    for (std::uint32_t i = 0; i < count; ++i)
      job->rows[i] = const_cast<JSAMPROW>(band + static_cast<std::size_t>(i) * stride);
    // jpeg_write_scanlines returns how many rows it took, so the rest of the band is offered
    // again.
    for (std::uint32_t done = 0; done < count;)
      done += jpeg_write_scanlines(&cinfo, job->rows + done, count - done);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return kOk;
}

// Shared by Encode and EncodeRows. The stride must hold a full row: a kBGR image 1000 pixels wide
// needs at least 3000 bytes.
int CheckView(const ImageView& image) {
  if (image.pixels == nullptr) return kBadArgument;
  if (image.width == 0 || image.height == 0 || image.width > kMaxDimension ||
      image.height > kMaxDimension)
    return kBadArgument;
  if (image.stride < static_cast<std::size_t>(image.width) * Samples(image.format))
    return kBadArgument;
  if (image.format != PixelFormat::kGrey && image.format != PixelFormat::kBGR &&
      image.format != PixelFormat::kRGB)
    return kBadArgument;
  return kOk;
}

// ---- Decoding ------------------------------------------------------------------

struct DecodeJob {
  // Borrowed from the caller and read in place, so it must stay valid until RunDecoder returns.
  const std::uint8_t* data;
  std::size_t size;
  PixelFormat format;  // when decoding
  std::uint8_t* dst;   // NULL: read the header only
  std::size_t stride;
  std::size_t dstSize;
  HeaderInfo info;
  ErrorManager err;
  jpeg_decompress_struct cinfo;
};

// Reads the header, and then the pixels if dst is set. Warnings count as errors here, which is
// what turns damaged data into kCorruptData.
int RunDecoder(DecodeJob* job) {
  jpeg_decompress_struct& cinfo = job->cinfo;
  cinfo.err = &job->err.pub;
  InitErrors(&job->err, true);
  if (setjmp(job->err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return job->err.status;
  }
  jpeg_create_decompress(&cinfo);
  // When the data runs out early, this source warns and supplies a made-up end marker. OnMessage
  // turns that warning into a failure.
  jpeg_mem_src(&cinfo, job->data, static_cast<unsigned long>(job->size));
  jpeg_read_header(&cinfo, TRUE);
  job->info.width = cinfo.image_width;
  job->info.height = cinfo.image_height;
  job->info.components = cinfo.num_components;
  if (job->dst == nullptr) {
    jpeg_destroy_decompress(&cinfo);
    return kOk;
  }
  if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK ||
      (cinfo.num_components != 1 && cinfo.num_components != 3)) {
    std::snprintf(job->err.message, JMSG_LENGTH_MAX, "%d-component image not converted",
                  cinfo.num_components);
    jpeg_destroy_decompress(&cinfo);
    return kUnsupported;
  }
  const std::size_t rowBytes = static_cast<std::size_t>(cinfo.image_width) * Samples(job->format);
  // Cannot wrap below zero, because jpeg_read_header rejects an image with no rows.
  const std::size_t rowsAfterFirst = cinfo.image_height - 1;
  // The last row needs rowBytes, not a full stride, and dividing avoids an overflowing product.
  // For 100 x 10 grey with stride 128, 1252 bytes pass since 1152 / 9 is 128, while 1251 give 127
  // and are refused.
  if (job->stride < rowBytes || job->dstSize < rowBytes ||
      (rowsAfterFirst > 0 && job->stride > (job->dstSize - rowBytes) / rowsAfterFirst)) {
    std::snprintf(job->err.message, JMSG_LENGTH_MAX, "Destination too small for %ux%u",
                  cinfo.image_width, cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
    return kBadArgument;
  }
  // Has to be set between reading the header, which picks a default, and jpeg_start_decompress,
  // which builds the conversion from it.
  cinfo.out_color_space = job->format == PixelFormat::kGrey  ? JCS_GRAYSCALE
                          : job->format == PixelFormat::kBGR ? JCS_EXT_BGR
                                                             : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  JSAMPROW rows[kRowsPerCall];
  // No scaling is requested, so output_height equals the image_height that the size check used.
  while (cinfo.output_scanline < cinfo.output_height) {
    const JDIMENSION first = cinfo.output_scanline;
    JDIMENSION n = cinfo.output_height - first;
    if (n > kRowsPerCall) n = kRowsPerCall;
    for (JDIMENSION i = 0; i < n; ++i)
      rows[i] = job->dst + static_cast<std::size_t>(first + i) * job->stride;
    // May deliver fewer rows than asked. The loop starts again from output_scanline, so the count
    // returned is not needed.
    jpeg_read_scanlines(&cinfo, rows, n);
  }
  // Reads on to the end marker, so a stream cut off after its last row is still reported. It must
  // therefore come before the destroy.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return kOk;
}

}  // namespace

// Returns string literals, so the caller has nothing to free.
const char* StatusText(int status) {
  switch (status) {
    case kOk:
      return "No error";
    case kBadArgument:
      return "Invalid argument";
    case kWriteFailed:
      return "Cannot write the output";
    case kLibraryError:
      return "JPEG encoder error";
    case kCorruptData:
      return "Corrupt or truncated JPEG data";
    case kUnsupported:
      return "Unsupported JPEG colour format";
    case kOutOfMemory:
      return "Out of memory";
    case kSourceFailed:
      return "No image rows to encode";
    default:
      return "Unknown error";
  }
}

int EncodeRows(const ImageView& image, std::uint32_t bandRows, const RowSource& source,
               const EncodeSettings& settings, const Sink& sink, std::string* detail) {
  ImageView shape = image;
  shape.pixels = &shape;  // CheckView wants pixels; the source gives them
  // The caller's stride is unused here, so a tight one is filled in to satisfy CheckView.
  shape.stride = static_cast<std::size_t>(image.width) * Samples(image.format);
  if (int s = CheckView(shape); s != kOk || !sink || !source || bandRows == 0) {
    SetDetail(detail, StatusText(kBadArgument));
    return kBadArgument;
  }
  // Limits the pointer array to the image's height, however large a band the caller names. The
  // check above has ruled out zero for both.
  bandRows = std::min(bandRows, image.height);
  // nothrow turns a lack of memory into a status. Both arrays belong to this frame, which the jump
  // does not cross, so they are released on failure too.
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kOutputChunk]);
  std::unique_ptr<JSAMPROW[]> rows(new (std::nothrow) JSAMPROW[bandRows]);
  if (!buffer || !rows) {
    SetDetail(detail, StatusText(kOutOfMemory));
    return kOutOfMemory;
  }
  // Value-initialised, so the codec state starts zeroed and can be destroyed even if its creation
  // fails.
  EncodeJob job{};
  job.image = &shape;
  job.source = &source;
  job.bandRows = bandRows;
  job.rows = rows.get();
  job.quality = settings.quality < 1 ? 1 : settings.quality > 100 ? 100 : settings.quality;
  job.subsampling = settings.subsampling;
  job.dest.sink = &sink;
  job.dest.buffer = buffer.get();
  const int status = RunEncoder(&job);
  // Success clears the caller's text, so an old message does not linger.
  SetDetail(detail, status == kOk ? "" : job.err.message);
  return status;
}

int Encode(const ImageView& image, const EncodeSettings& settings, const Sink& sink,
           std::string* detail) {
  // Checked here as well because EncodeRows puts its own pixels and stride in the view and would
  // miss bad ones.
  if (int s = CheckView(image); s != kOk) {
    SetDetail(detail, StatusText(kBadArgument));
    return kBadArgument;
  }
  // The whole image is one band, so libjpeg takes the rows in as few calls as it likes.
  const auto* base = static_cast<const std::uint8_t*>(image.pixels);
  return EncodeRows(
      image, image.height,
      [&](std::uint32_t first, std::uint32_t, std::size_t* stride) {
        *stride = image.stride;
        return base + static_cast<std::size_t>(first) * image.stride;
      },
      settings, sink, detail);
}

int EncodeToMemory(const ImageView& image, const EncodeSettings& settings,
                   std::vector<std::uint8_t>* out, std::string* detail) {
  if (out == nullptr) {
    SetDetail(detail, StatusText(kBadArgument));
    return kBadArgument;
  }
  // Earlier contents are dropped even if the encode then fails, and a failure can leave part of a
  // stream behind.
  out->clear();
  return Encode(
      image, settings,
      [out](const std::uint8_t* p, std::size_t n) {
        // If the vector cannot grow, Deliver catches the exception and the caller sees
        // kWriteFailed, not kOutOfMemory.
        out->insert(out->end(), p, p + n);
        return true;
      },
      detail);
}

int ReadHeader(const std::uint8_t* data, std::size_t size, HeaderInfo* info, std::string* detail) {
  if (data == nullptr || size == 0 || info == nullptr) {
    SetDetail(detail, StatusText(kBadArgument));
    return kBadArgument;
  }
  // dst stays null, which makes RunDecoder stop after the header.
  DecodeJob job{};
  job.data = data;
  job.size = size;
  const int status = RunDecoder(&job);
  // On failure the caller's info is left as it was.
  if (status == kOk) *info = job.info;
  SetDetail(detail, status == kOk ? "" : job.err.message);
  return status;
}

// The stride and dstSize are not judged here: the row size is unknown until RunDecoder has read
// the header.
int Decode(const std::uint8_t* data, std::size_t size, PixelFormat format, void* dst,
           std::size_t stride, std::size_t dstSize, std::string* detail) {
  if (data == nullptr || size == 0 || dst == nullptr ||
      (format != PixelFormat::kGrey && format != PixelFormat::kBGR &&
       format != PixelFormat::kRGB)) {
    SetDetail(detail, StatusText(kBadArgument));
    return kBadArgument;
  }
  DecodeJob job{};
  job.data = data;
  job.size = size;
  job.format = format;
  job.dst = static_cast<std::uint8_t*>(dst);
  job.stride = stride;
  job.dstSize = dstSize;
  const int status = RunDecoder(&job);
  SetDetail(detail, status == kOk ? "" : job.err.message);
  return status;
}

int DecodeToVector(const std::uint8_t* data, std::size_t size, PixelFormat format,
                   std::vector<std::uint8_t>* out, HeaderInfo* info, std::string* detail) {
  if (out == nullptr) {
    SetDetail(detail, StatusText(kBadArgument));
    return kBadArgument;
  }
  HeaderInfo header;
  if (int s = ReadHeader(data, size, &header, detail); s != kOk) return s;
  // The product is taken in 64 bits: 65500 x 65500 is 4290250000, which would come close to the
  // 32-bit limit. An image of 16384 x 16384 is exactly 2^28 and is accepted.
  if (std::uint64_t{header.width} * header.height > kMaxDecodePixels) {
    SetDetail(detail, "Image too large to decode into memory");
    return kUnsupported;
  }
  const std::size_t stride = static_cast<std::size_t>(header.width) * Samples(format);
  const std::size_t bytes = stride * header.height;  // both factors are at most 65535 x 3
  try {
    // Zero-filled, so rows that a failed decode did not reach read as 0.
    out->assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    SetDetail(detail, StatusText(kOutOfMemory));
    return kOutOfMemory;
  }
  const int status = Decode(data, size, format, out->data(), stride, bytes, detail);
  // The header is handed out only after the pixels decoded as well. On failure info is unchanged,
  // though out may hold partial rows.
  if (status == kOk && info != nullptr) *info = header;
  return status;
}

}  // namespace tv::jpeg
