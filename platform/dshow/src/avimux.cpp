// The AVI Mux: one video input, one byte-stream output, over libavformat.
//
// The file is written as byte samples whose start time is their offset in the
// file (the File Writer writes them there). The header waits for the first
// sample. The stream's time base is the frame period the input type states
// (AvgTimePerFrame), else the first sample's duration. Each sample goes into the
// slot after the previous one, or as many slots later as whole periods its start
// lies beyond the previous start; skipped slots become empty index entries. A
// gap of more slots than the file can hold empty is written as a pause of the
// source: the sample takes the next slot. The period the steps are counted in is
// the one the samples so far keep (their starts' span over their slots, from
// the first one or the last pause on): a source whose clock runs a little off
// the stated period does not collide with its own slots, and one whose period
// does not fit 100-ns units (1/60 000 s) keeps a frame after a long gap in its
// slot, which the rounded period would miss by one for each few hundred. Raw RGB keeps the row
// order of the input's header (bottom-up stays positive, top-down negative) and an 8-bit stream
// carries the input's colours (the grey ramp when it gives none). The header states the input's own
// rate and, for raw frames, their padded size, whatever libavformat put there. The file is
// finalised at end of stream, or when the filter stops without one. A stop answers the failure that
// ended the file early, or, when no frame reached the file at all, why (the
// first refusal of a sample, else E_FAIL): a recording that wrote nothing never
// ends with S_OK.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "builtin.h"
#include "video.h"
#include "win32/debug.h"
#include "win32/thread_safety.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/mem.h>
#include <libavutil/rational.h>
}

namespace tv::dshow {
namespace {

// The most empty slots libavformat's AVI writer puts before one sample; it
// refuses the sample past that.
constexpr int64_t kMaxSkippedSlots = 60000;
constexpr int kIoBuffer = 256 * 1024;

class AviMux;

class AviMuxInput final : public CBaseInputPin {
 public:
  AviMuxInput(AviMux* mux, CCritSec* lock);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  STDMETHODIMP Receive(IMediaSample* sample) override;
  STDMETHODIMP EndOfStream() override;

 private:
  AviMux* m_mux;
};

class AviMuxOutput final : public CBaseOutputPin {
 public:
  AviMuxOutput(AviMux* mux, CCritSec* lock);
  HRESULT CheckMediaType(const CMediaType* mt) override {
    return mt->majortype == MEDIATYPE_Stream &&
                   (mt->subtype == MEDIASUBTYPE_Avi || mt->subtype == GUID_NULL)
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int pos, CMediaType* mt) override {
    if (pos < 0) return E_INVALIDARG;
    if (pos > 0) return VFW_S_NO_MORE_ITEMS;
    mt->InitMediaType();
    mt->SetType(&MEDIATYPE_Stream);
    mt->SetSubtype(&MEDIASUBTYPE_Avi);
    mt->SetFormatType(&FORMAT_None);
    mt->SetSampleSize(1);
    mt->SetTemporalCompression(FALSE);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* req) override {
    ALLOCATOR_PROPERTIES want = *req, got{};
    want.cBuffers = std::max<long>(want.cBuffers, 2);
    want.cbBuffer = std::max<long>(want.cbBuffer, kIoBuffer);
    if (want.cbAlign <= 0) want.cbAlign = 1;
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer > 0 ? S_OK : E_FAIL;
  }
};

class AviMux final : public CBaseFilter {
 public:
  explicit AviMux(LPUNKNOWN outer)
      : CBaseFilter(u"AVI Mux", outer, &m_lock, CLSID_AviDest),
        m_input(this, &m_lock),
        m_output(this, &m_lock) {
    RouteFfmpegLog();
  }
  ~AviMux() override { Close(); }

  int GetPinCount() override { return 2; }
  CBasePin* GetPin(int n) override {
    if (n == 0) return &m_input;
    if (n == 1) return &m_output;
    return nullptr;
  }

  STDMETHODIMP Pause() override {
    CAutoLock lock(m_pLock);
    if (m_State == State_Stopped) {
      tv::MutexLock mux(m_muxMutex);
      Close();
      m_ended = false;
      m_error = S_OK;
      m_refused = S_OK;
      m_written = 0;
    }
    return CBaseFilter::Pause();
  }

  STDMETHODIMP Stop() override {
    CAutoLock lock(m_pLock);
    HRESULT result = S_OK;
    if (m_State != State_Stopped) {
      // The output is still active: the end of the file can be delivered.
      tv::MutexLock mux(m_muxMutex);
      Finish();
      result = RunResult();
    }
    HRESULT hr = CBaseFilter::Stop();
    return FAILED(result) ? result : hr;
  }

  HRESULT CheckInput(const CMediaType* mt) {
    VideoFormat f;
    if (!ReadVideoFormat(*mt, &f)) return VFW_E_TYPE_NOT_ACCEPTED;
    if (f.compression == BI_RGB) return S_OK;
    return CodecOf(f.compression) != AV_CODEC_ID_NONE ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }

  HRESULT Receive(IMediaSample* sample) TV_EXCLUDES(m_muxMutex) {
    tv::MutexLock mux(m_muxMutex);
    HRESULT hr = Put(sample);
    if (FAILED(hr) && SUCCEEDED(m_refused)) m_refused = hr;
    return hr;
  }

  HRESULT EndOfStream() TV_EXCLUDES(m_muxMutex) {
    HRESULT hr;
    {
      tv::MutexLock mux(m_muxMutex);
      hr = Finish();
      m_ended = true;
    }
    HRESULT eos = m_output.DeliverEndOfStream();
    return FAILED(hr) ? hr : eos;
  }

 private:
  // Puts one sample into the file.
  HRESULT Put(IMediaSample* sample) TV_REQUIRES(m_muxMutex) {
    if (m_ended) return VFW_E_SAMPLE_REJECTED_EOS;
    if (FAILED(m_error)) return m_error;
    REFERENCE_TIME start = 0, end = 0;
    HRESULT timed = sample->GetTime(&start, &end);
    if (m_ctx == nullptr) {
      REFERENCE_TIME period = TypePeriod();
      if (period <= 0) {
        if (FAILED(timed)) return VFW_E_SAMPLE_TIME_NOT_SET;
        if (timed != S_OK || end <= start) return E_INVALIDARG;
        period = end - start;
      }
      HRESULT hr = Open(period);
      if (FAILED(hr)) return m_error = hr;
    }
    int64_t slot = m_nextSlot;
    bool pause = false;
    if (SUCCEEDED(timed) && m_lastTimedSlot >= 0) {
      // The container has no way to go back in time.
      int64_t steps = 0;
      if (!StepsAfter(m_lastStart, start, &steps)) return E_INVALIDARG;
      pause = steps - 1 > kMaxSkippedSlots;
      if (pause) {
        // Refused, the sample would end the file: it follows the last one instead.
        std::string note = "AVI Mux: a gap of " + std::to_string(steps - 1) +
                           " frames is more than the file holds as empty slots; written as "
                           "a pause\n";
        OutputDebugStringA(note.c_str());
        steps = 1;
      }
      slot = std::max(m_nextSlot, m_lastTimedSlot + steps);
    }
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    long length = sample->GetActualDataLength();
    if (m_raw && uint64_t(length) < m_rawBytes) return E_INVALIDARG;
    // One packet for the file's life: the muxer copies what it keeps, the
    // bytes stay the sample's.
    AVPacket* pkt = m_packet;
    pkt->data = data;
    pkt->size = m_raw ? int(m_rawBytes) : length;
    pkt->stream_index = 0;
    pkt->pts = pkt->dts = slot;
    pkt->duration = 1;
    if (m_raw || sample->IsSyncPoint() == S_OK) pkt->flags |= AV_PKT_FLAG_KEY;
    // The bytes go on when the write buffer fills; the end of the file flushes
    // the rest.
    int e = av_write_frame(m_ctx, pkt);
    pkt->data = nullptr;
    pkt->size = 0;
    if (FAILED(m_deliverError)) return m_error = m_deliverError;
    if (e < 0 || m_ctx->pb->error < 0) {
      LogFfmpegError("AVI Mux", "av_write_frame", e < 0 ? e : m_ctx->pb->error);
      return m_error = E_FAIL;
    }
    m_nextSlot = slot + 1;
    ++m_written;
    if (SUCCEEDED(timed)) {
      if (m_lastTimedSlot < 0 || pause) {
        m_anchorSlot = slot;
        m_anchorStart = start;
      }
      m_lastTimedSlot = slot;
      m_lastStart = start;
    }
    return S_OK;
  }

  // What the run's stop answers, once the file is finished.
  HRESULT RunResult() TV_REQUIRES(m_muxMutex) {
    if (FAILED(m_error)) return m_error;
    if (m_written != 0) return S_OK;
    OutputDebugStringA("AVI Mux: stopped without a frame in the file\n");
    return FAILED(m_refused) ? m_refused : E_FAIL;
  }

  static AVCodecID CodecOf(DWORD fourcc) {
    const AVCodecTag* const tags[] = {avformat_get_riff_video_tags(), nullptr};
    return av_codec_get_id(tags, fourcc);
  }

  // The frame period the connected type states; 0 when it states none.
  REFERENCE_TIME TypePeriod() {
    VideoFormat f;
    if (!ReadVideoFormat(m_input.CurrentMediaType(), &f)) return 0;
    return std::max<REFERENCE_TIME>(f.vih->AvgTimePerFrame, 0);
  }

  // Whole periods from `from` to `to`, rounded, at least 1, in the period the
  // samples since the anchor keep (the file's own until two of them do); false
  // when `to` is not later than `from`.
  bool StepsAfter(REFERENCE_TIME from, REFERENCE_TIME to, int64_t* steps) const
      TV_REQUIRES(m_muxMutex) {
    REFERENCE_TIME delta = 0;
    if (to <= from || __builtin_sub_overflow(to, from, &delta)) return false;
    uint64_t span = uint64_t(m_frameTime), slots = 1;
    if (m_lastTimedSlot > m_anchorSlot && m_lastStart > m_anchorStart) {
      span = uint64_t(m_lastStart - m_anchorStart);
      slots = uint64_t(m_lastTimedSlot - m_anchorSlot);
    }
    const unsigned __int128 periods = static_cast<unsigned __int128>(delta) * slots;
    const unsigned __int128 whole = periods / span;
    const uint64_t rest = uint64_t(periods % span);
    const unsigned __int128 rounded = whole + (rest >= span - rest ? 1 : 0);
    *steps = rounded > uint64_t(INT64_MAX) ? INT64_MAX : std::max<int64_t>(1, int64_t(rounded));
    return true;
  }

  // libavformat calls these back only from inside Open, Put and Finish.
  static int WritePacket(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<AviMux*>(opaque);
    self->m_muxMutex.AssertHeld();
    return self->Write(buf, size);
  }
  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<AviMux*>(opaque);
    self->m_muxMutex.AssertHeld();
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE:
        return self->m_size;
      case SEEK_SET:
        self->m_pos = offset;
        break;
      case SEEK_CUR:
        self->m_pos += offset;
        break;
      case SEEK_END:
        self->m_pos = self->m_size + offset;
        break;
      default:
        return -1;
    }
    return self->m_pos < 0 ? -1 : self->m_pos;
  }

  // Delivers bytes at the current file offset. They are lent to the delivery
  // (avio's buffer or a frame written past it stays put until this returns):
  // a frame reaches the file writer without a copy.
  int Write(const uint8_t* buf, int size) TV_REQUIRES(m_muxMutex) {
    if (FAILED(m_deliverError)) return AVERROR(EIO);
    if (size <= 0) return 0;
    if (m_header != nullptr) {
      // The header as it reaches the file, rewritten parts included.
      const size_t end = size_t(m_pos) + size_t(size);
      if (m_header->size() < end) m_header->resize(end);
      memcpy(m_header->data() + m_pos, buf, size_t(size));
    }
    m_lent.Lend(buf, size);
    REFERENCE_TIME from = m_pos, to = m_pos + size;
    m_lent.SetTime(&from, &to);
    m_lent.SetSyncPoint(TRUE);
    HRESULT hr = m_lent.Deliver(&m_output);
    if (hr != S_OK) {
      m_deliverError = FAILED(hr) ? hr : E_FAIL;
      return AVERROR(EIO);
    }
    m_pos += size;
    m_size = std::max(m_size, m_pos);
    return size;
  }

  HRESULT Open(REFERENCE_TIME frameTime) TV_REQUIRES(m_muxMutex) {
    VideoFormat f;
    if (!ReadVideoFormat(m_input.CurrentMediaType(), &f)) return VFW_E_INVALIDMEDIATYPE;
    m_frameTime = frameTime;
    m_nextSlot = 0;
    m_lastTimedSlot = -1;
    m_lastStart = 0;
    m_anchorSlot = 0;
    m_anchorStart = 0;
    m_pos = m_size = 0;
    m_deliverError = S_OK;
    int e = avformat_alloc_output_context2(&m_ctx, nullptr, "avi", nullptr);
    if (e < 0 || m_ctx == nullptr) {
      LogFfmpegError("AVI Mux", "avformat_alloc_output_context2", e < 0 ? e : AVERROR(ENOMEM));
      m_ctx = nullptr;
      return E_OUTOFMEMORY;
    }
    m_packet = av_packet_alloc();
    if (m_packet == nullptr) {
      Close();
      return E_OUTOFMEMORY;
    }
    auto* ioBuffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
    m_ctx->pb = ioBuffer
                    ? avio_alloc_context(ioBuffer, kIoBuffer, 1, this, nullptr, WritePacket, Seek)
                    : nullptr;
    if (m_ctx->pb == nullptr) {
      av_free(ioBuffer);
      Close();
      return E_OUTOFMEMORY;
    }
    // Frames at least the buffer's size go out from the sample itself rather
    // than through the buffer (no copy at all); the small writes still gather.
    // The header gathers whole, its sizes patched in the buffer: one write.
    const bool direct =
        uint64_t(f.width) * uint64_t(f.height < 0 ? -int64_t(f.height) : f.height) * 3 >=
        uint64_t(kIoBuffer);
    AVStream* st = avformat_new_stream(m_ctx, nullptr);
    if (st == nullptr) {
      Close();
      return E_OUTOFMEMORY;
    }
    int num = 0, den = 0;
    av_reduce(&num, &den, frameTime, 10000000, INT32_MAX);
    st->time_base = AVRational{num, den};
    st->avg_frame_rate = AVRational{den, num};
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->width = f.width;
    par->height = f.height < 0 ? -f.height : f.height;
    par->bits_per_coded_sample = f.bitCount;
    const BYTE* extra = f.extra;
    size_t extraBytes = f.extraBytes;
    RGBQUAD grey[256];
    AVDictionary* options = nullptr;
    m_raw = f.compression == BI_RGB;
    if (m_raw) {
      par->codec_id = AV_CODEC_ID_RAWVIDEO;
      par->codec_tag = 0;
      par->format = f.bitCount == 8 ? AV_PIX_FMT_PAL8 : AV_PIX_FMT_NONE;
      m_rawBytes = f.imageBytes;
      if (f.bitCount == 8) {
        for (int i = 0; i < 256; ++i) grey[i] = RGBQUAD{BYTE(i), BYTE(i), BYTE(i), 0};
        if (f.palette != nullptr) memcpy(grey, f.palette, f.paletteEntries * 4);
        extra = reinterpret_cast<const BYTE*>(grey);
        extraBytes = sizeof grey;
      }
      // The stored header keeps the input's row order.
      if (f.height > 0) av_dict_set(&options, "flipped_raw_rgb", "1", 0);
    } else {
      par->codec_id = CodecOf(f.compression);
      par->codec_tag = f.compression;
    }
    if (extraBytes != 0) {
      par->extradata = static_cast<uint8_t*>(av_mallocz(extraBytes + AV_INPUT_BUFFER_PADDING_SIZE));
      if (par->extradata == nullptr) {
        av_dict_free(&options);
        Close();
        return E_OUTOFMEMORY;
      }
      memcpy(par->extradata, extra, extraBytes);
      par->extradata_size = int(extraBytes);
    }
    std::vector<uint8_t> header;
    m_header = &header;
    e = avformat_write_header(m_ctx, &options);
    av_dict_free(&options);
    // The header reaches the file at once: a file that cannot be written fails
    // the first frame.
    if (e >= 0) avio_flush(m_ctx->pb);
    m_header = nullptr;
    if (e >= 0) StateHeader(header, num, den);
    m_ctx->pb->direct = direct;
    if (e < 0) LogFfmpegError("AVI Mux", "avformat_write_header", e);
    if (e < 0 || FAILED(m_deliverError)) {
      HRESULT hr = FAILED(m_deliverError) ? m_deliverError : E_FAIL;
      Close();
      return hr;
    }
    return S_OK;
  }

  // Rewrites what libavformat's header says otherwise than the input: the rate
  // (it states 600 frames/s for any video faster than 1000) and a raw frame's
  // size (it leaves out the rows' padding). `header` holds the bytes written.
  void StateHeader(const std::vector<uint8_t>& header, int scale, int rate)
      TV_REQUIRES(m_muxMutex) {
    HeaderChunks at;
    if (header.size() < 12 || memcmp(header.data(), "RIFF", 4) != 0) return;
    FindHeaderChunks(header, 12, header.size(), &at);
    auto state = [&](const Chunk& chunk, size_t field, uint32_t value) TV_REQUIRES(m_muxMutex) {
      if (chunk.data == 0 || field + 4 > chunk.size || Le32(&header[chunk.data + field]) == value)
        return;
      uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                          uint8_t(value >> 24)};
      const int64_t end = m_pos;
      m_pos = int64_t(chunk.data + field);
      Write(bytes, 4);
      m_pos = end;
    };
    // avih: dwMicroSecPerFrame; strh: dwScale, dwRate; strf: biSizeImage.
    state(at.avih, 0, uint32_t(m_frameTime / 10));
    state(at.strh, 20, uint32_t(scale));
    state(at.strh, 24, uint32_t(rate));
    if (m_raw) state(at.strf, 20, uint32_t(m_rawBytes));
  }

  // The data of the first avih, strh and strf chunks; offset 0 for one not found.
  struct Chunk {
    size_t data = 0, size = 0;
  };
  struct HeaderChunks {
    Chunk avih, strh, strf;
  };
  static uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  // Walks the chunks in [pos, end), into the header lists ("hdrl", "strl").
  static void FindHeaderChunks(const std::vector<uint8_t>& b, size_t pos, size_t end,
                               HeaderChunks* at) {
    while (pos + 8 <= end) {
      const uint8_t* id = &b[pos];
      const size_t size = Le32(id + 4), data = pos + 8;
      if (size > end - data) return;
      if (memcmp(id, "LIST", 4) == 0 && size >= 4 &&
          (memcmp(&b[data], "hdrl", 4) == 0 || memcmp(&b[data], "strl", 4) == 0))
        FindHeaderChunks(b, data + 4, data + size, at);
      else if (memcmp(id, "avih", 4) == 0 && at->avih.data == 0)
        at->avih = Chunk{data, size};
      else if (memcmp(id, "strh", 4) == 0 && at->strh.data == 0)
        at->strh = Chunk{data, size};
      else if (memcmp(id, "strf", 4) == 0 && at->strf.data == 0)
        at->strf = Chunk{data, size};
      pos = data + size + (size & 1);
    }
  }

  // Writes the index and the final header sizes.
  HRESULT Finish() TV_REQUIRES(m_muxMutex) {
    if (m_ctx == nullptr) return S_OK;
    HRESULT hr = S_OK;
    if (SUCCEEDED(m_error) && SUCCEEDED(m_deliverError)) {
      int e = av_write_trailer(m_ctx);
      if (e < 0) {
        LogFfmpegError("AVI Mux", "av_write_trailer", e);
        hr = E_FAIL;
      }
      avio_flush(m_ctx->pb);
      if (FAILED(m_deliverError)) hr = m_deliverError;
    }
    if (FAILED(hr)) m_error = hr;
    Close();
    return hr;
  }

  void Close() TV_REQUIRES(m_muxMutex) {
    av_packet_free(&m_packet);
    if (m_ctx == nullptr) return;
    if (m_ctx->pb != nullptr) {
      av_freep(&m_ctx->pb->buffer);
      avio_context_free(&m_ctx->pb);
    }
    avformat_free_context(m_ctx);
    m_ctx = nullptr;
  }

  friend class AviMuxInput;
  CCritSec m_lock;
  AviMuxInput m_input;
  AviMuxOutput m_output;

  tv::Mutex m_muxMutex;  // guards everything below: Receive, end of stream and stop
  LentSample m_lent TV_GUARDED_BY(m_muxMutex);  // carries every write to the output
  // While the header is written: its bytes.
  std::vector<uint8_t>* m_header TV_GUARDED_BY(m_muxMutex) = nullptr;
  AVFormatContext* m_ctx TV_GUARDED_BY(m_muxMutex) = nullptr;
  AVPacket* m_packet TV_GUARDED_BY(m_muxMutex) = nullptr;  // while m_ctx is open
  bool m_raw TV_GUARDED_BY(m_muxMutex) = false;
  uint64_t m_rawBytes TV_GUARDED_BY(m_muxMutex) = 0;
  bool m_ended TV_GUARDED_BY(m_muxMutex) = false;
  HRESULT m_error TV_GUARDED_BY(m_muxMutex) = S_OK;         // a failure that ends the file
  HRESULT m_refused TV_GUARDED_BY(m_muxMutex) = S_OK;       // the run's first refusal of a sample
  int64_t m_written TV_GUARDED_BY(m_muxMutex) = 0;          // frames the run put into the file
  HRESULT m_deliverError TV_GUARDED_BY(m_muxMutex) = S_OK;  // what the downstream filter answered
  REFERENCE_TIME m_frameTime TV_GUARDED_BY(m_muxMutex) = 1;
  int64_t m_nextSlot TV_GUARDED_BY(m_muxMutex) = 0;
  // The slot and start of the last sample that carried a time; -1: none yet.
  int64_t m_lastTimedSlot TV_GUARDED_BY(m_muxMutex) = -1;
  REFERENCE_TIME m_lastStart TV_GUARDED_BY(m_muxMutex) = 0;
  // The timed sample the period is measured from: the first, or the last one
  // written after a pause.
  int64_t m_anchorSlot TV_GUARDED_BY(m_muxMutex) = 0;
  REFERENCE_TIME m_anchorStart TV_GUARDED_BY(m_muxMutex) = 0;
  int64_t m_pos TV_GUARDED_BY(m_muxMutex) = 0;
  int64_t m_size TV_GUARDED_BY(m_muxMutex) = 0;
};

AviMuxOutput::AviMuxOutput(AviMux* mux, CCritSec* lock)
    : CBaseOutputPin(u"AVI Mux output", mux, lock, nullptr, u"AVI Out") {}

AviMuxInput::AviMuxInput(AviMux* mux, CCritSec* lock)
    : CBaseInputPin(u"AVI Mux input", mux, lock, nullptr, u"Input 01"), m_mux(mux) {}

HRESULT AviMuxInput::CheckMediaType(const CMediaType* mt) {
  return m_mux->CheckInput(mt);
}

HRESULT AviMuxInput::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  return m_mux->Receive(sample);
}

HRESULT AviMuxInput::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  return m_mux->EndOfStream();
}

}  // namespace

CUnknown* CreateAviMux(LPUNKNOWN outer, HRESULT* phr) {
  auto* m = new (std::nothrow) AviMux(outer);
  if (m == nullptr) *phr = E_OUTOFMEMORY;
  return m;
}

}  // namespace tv::dshow
