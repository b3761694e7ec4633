// The video compressors over libavcodec: each a transform filter from
// uncompressed DIBs to one codec's frames, listed in the video compressor
// category under a name of its own. Settings go through IAMVideoCompression;
// the lossy ones also name a settings page. What an encoder holds back is
// drained at end of stream.
//
// Receive converts the frame into the encoder's picture on the delivering
// thread, reading the sample in place, and hands the picture to the filter's
// encoding thread, which only encodes it: the next frame is converted, and the
// packets already made are delivered downstream (to the mux and the file), on
// the delivering thread while this one is encoded. Two pictures bound the
// queue, so Receive waits while both are taken, delivering packets as they
// come. A failed delivery is answered by that Receive, a failed encode by the
// next Receive and by the end of stream; packets coded before a failed encode
// still reach the file.
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "builtin.h"
#include "video.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace tv::dshow {
namespace {

struct CodecInfo {
  const CLSID* clsid;
  const char16_t* name;
  const char* encoder;
  DWORD fourcc;
  bool lossless;
  bool pages;                // offers a settings page
  AVPixelFormat rgbFormat;   // what 24- and 32-bit input becomes
  AVPixelFormat greyFormat;  // ... and 8-bit grey (GRAY8: the stream stays grey)
};

const CodecInfo kCodecs[] = {
    {&CLSID_TvMjpegCompressor, u"Motion JPEG Compressor", "mjpeg", MAKEFOURCC('M', 'J', 'P', 'G'),
     false, true, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ420P},
    {&CLSID_TvFfv1Compressor, u"FFV1 Lossless Compressor", "ffv1", MAKEFOURCC('F', 'F', 'V', '1'),
     true, false, AV_PIX_FMT_BGR0, AV_PIX_FMT_GRAY8},
    {&CLSID_TvHuffyuvCompressor, u"HuffYUV Lossless Compressor", "huffyuv",
     MAKEFOURCC('H', 'F', 'Y', 'U'), true, false, AV_PIX_FMT_RGB24, AV_PIX_FMT_RGB24},
    {&CLSID_TvUtVideoCompressor, u"Ut Video Lossless Compressor", "utvideo",
     MAKEFOURCC('U', 'L', 'R', 'G'), true, false, AV_PIX_FMT_GBRP, AV_PIX_FMT_GBRP},
    {&CLSID_TvMpeg4Compressor, u"MPEG-4 Part 2 Compressor", "mpeg4", MAKEFOURCC('F', 'M', 'P', '4'),
     false, true, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P},
};

constexpr double kDefaultQuality = 0.75;
constexpr long kDefaultKeyFrameRate = 15;

class Compressor final : public CTransformFilter,
                         public IAMVideoCompression,
                         public ISpecifyPropertyPages {
  struct Times {
    bool valid;
    REFERENCE_TIME start, end;
  };
  // An encoder's input picture and the times of the frame it holds.
  struct Picture {
    AVFrame* frame = nullptr;
    Times times{false, 0, 0};
  };
  struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
  };
  // A packet the encoder made and the times of its frame, waiting for delivery.
  struct Coded {
    std::unique_ptr<AVPacket, PacketFree> packet;
    Times times{false, 0, 0};
  };

 public:
  Compressor(LPUNKNOWN outer, const CodecInfo& codec)
      : CTransformFilter(codec.name, outer, *codec.clsid),
        m_codec(codec),
        m_who(std::string(codec.encoder) + " compressor") {
    RouteFfmpegLog();
  }
  ~Compressor() override { CloseEncoder(); }

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IAMVideoCompression)
      return GetInterface(static_cast<IAMVideoCompression*>(this), ppv);
    if (riid == IID_ISpecifyPropertyPages && m_codec.pages)
      return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  // ---- negotiation ----
  HRESULT CheckInputType(const CMediaType* mt) override {
    VideoFormat f;
    if (!ReadVideoFormat(*mt, &f) || f.compression != BI_RGB) return VFW_E_TYPE_NOT_ACCEPTED;
    return SourceFormat(f) != AV_PIX_FMT_NONE ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }

  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    VideoFormat i, o;
    if (CheckInputType(in) != S_OK || !ReadVideoFormat(*in, &i) || !ReadVideoFormat(*out, &o))
      return VFW_E_TYPE_NOT_ACCEPTED;
    if (o.compression != m_codec.fourcc || o.width != i.width ||
        std::abs(o.height) != std::abs(i.height))
      return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }

  HRESULT GetMediaType(int pos, CMediaType* mt) override {
    if (!m_pInput->IsConnected()) return E_UNEXPECTED;
    if (pos < 0) return E_INVALIDARG;
    if (pos > 0) return VFW_S_NO_MORE_ITEMS;
    VideoFormat i;
    if (!ReadVideoFormat(m_pInput->CurrentMediaType(), &i)) return E_UNEXPECTED;
    // The header carries the encoder's private data, so open one to learn it.
    AVCodecContext* probe = nullptr;
    HRESULT hr = OpenEncoder(i, &probe);
    if (FAILED(hr)) return hr;
    ULONG extra = ULONG(probe->extradata_size);
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(
        mt->AllocFormatBuffer(ULONG(sizeof(VIDEOINFOHEADER)) + extra));
    if (vih == nullptr) {
      avcodec_free_context(&probe);
      return E_OUTOFMEMORY;
    }
    memset(vih, 0, sizeof *vih);
    vih->AvgTimePerFrame = i.vih->AvgTimePerFrame;
    BITMAPINFOHEADER& bmi = vih->bmiHeader;
    bmi.biSize = DWORD(sizeof(BITMAPINFOHEADER) + extra);
    bmi.biWidth = i.width;
    bmi.biHeight = std::abs(i.height);
    bmi.biPlanes = 1;
    bmi.biBitCount = SourceFormat(i) == AV_PIX_FMT_GRAY8 ? 8 : 24;
    bmi.biCompression = m_codec.fourcc;
    bmi.biSizeImage = DWORD(MaxPacketBytes(i));
    if (extra != 0)
      memcpy(reinterpret_cast<BYTE*>(vih) + sizeof(VIDEOINFOHEADER), probe->extradata, extra);
    avcodec_free_context(&probe);
    GUID sub = FourCCMap(m_codec.fourcc);
    mt->SetType(&MEDIATYPE_Video);
    mt->SetSubtype(&sub);
    mt->SetFormatType(&FORMAT_VideoInfo);
    mt->SetTemporalCompression(!m_codec.lossless);
    mt->SetVariableSize();
    mt->lSampleSize = 0;
    return S_OK;
  }

  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* req) override {
    if (!m_pInput->IsConnected()) return E_UNEXPECTED;
    VideoFormat i;
    if (!ReadVideoFormat(m_pInput->CurrentMediaType(), &i)) return E_UNEXPECTED;
    ALLOCATOR_PROPERTIES want = *req, got{};
    want.cBuffers = want.cBuffers > 0 ? want.cBuffers : 1;
    want.cbBuffer = long(MaxPacketBytes(i));
    if (want.cbAlign <= 0) want.cbAlign = 1;
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
  }

  // ---- streaming ----
  HRESULT StartStreaming() override TV_REQUIRES(m_csReceive) {
    VideoFormat i;
    if (!ReadVideoFormat(m_pInput->CurrentMediaType(), &i)) return E_UNEXPECTED;
    CloseEncoder();
    HRESULT hr = OpenEncoder(i, &m_ctx);
    if (FAILED(hr)) return hr;
    m_in = i;
    int h = std::abs(i.height);
    // Grey goes in without swscale (FromGrey).
    if (i.bitCount != 8)
      m_sws = sws_getContext(i.width, h, DibPixelFormat(i.bitCount), i.width, h, m_ctx->pix_fmt,
                             SWS_POINT, nullptr, nullptr, nullptr);
    m_packet = av_packet_alloc();
    if ((m_sws == nullptr && i.bitCount != 8) || m_packet == nullptr) {
      CloseEncoder();
      return E_OUTOFMEMORY;
    }
    for (Picture& picture : m_pictures) {
      picture.frame = NewPictureFrame();
      if (picture.frame == nullptr) {
        CloseEncoder();
        return E_OUTOFMEMORY;
      }
    }
    m_nextPts = 0;
    m_times.clear();
    {
      tv::MutexLock lock(m_encodeMutex);
      m_free.clear();
      m_queued.clear();
      m_coded.clear();
      for (Picture& picture : m_pictures) m_free.push_back(&picture);
      m_encodeError = S_OK;
      m_quit = false;
      m_encoding = false;
    }
    try {
      m_encoder = std::thread([this] { EncodeLoop(); });
    } catch (...) {
      CloseEncoder();
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  HRESULT StopStreaming() override TV_REQUIRES(m_csReceive) {
    CloseEncoder();
    return S_OK;
  }

  HRESULT Receive(IMediaSample* in) override TV_REQUIRES(m_csReceive) {
    if (m_ctx == nullptr) return VFW_E_WRONG_STATE;
    BYTE* src = nullptr;
    in->GetPointer(&src);
    if (uint64_t(in->GetActualDataLength()) < m_in.imageBytes) return E_INVALIDARG;
    Picture* picture = nullptr;
    for (;;) {
      HRESULT hr = DeliverCoded();
      if (FAILED(hr)) return hr;
      tv::MutexLock lock(m_encodeMutex);
      m_encodeCv.wait(lock.Native(), [this]() TV_REQUIRES(m_encodeMutex) {
        return !m_free.empty() || !m_coded.empty() || FAILED(m_encodeError);
      });
      if (!m_coded.empty()) continue;  // the packets go first, even after a failed encode
      if (FAILED(m_encodeError)) return m_encodeError;
      picture = m_free.front();
      m_free.pop_front();
      break;
    }
    HRESULT hr = Convert(in, src, picture);
    {
      tv::MutexLock lock(m_encodeMutex);
      (SUCCEEDED(hr) ? m_queued : m_free).push_back(picture);
      m_encodeCv.notify_all();
    }
    if (FAILED(hr)) return hr;
    // What was coded meanwhile goes on now, while the encoder has this picture.
    hr = DeliverCoded();
    return FAILED(hr) ? hr : S_OK;
  }

  // Converts the sample's frame into `picture` and stamps it.
  HRESULT Convert(IMediaSample* in, const BYTE* src, Picture* picture) TV_REQUIRES(m_csReceive) {
    if (!MakeWritable(picture)) return E_OUTOFMEMORY;
    AVFrame* frame = picture->frame;
    int h = std::abs(m_in.height);
    // Encoders take the top row first: a bottom-up DIB is read from its end.
    const uint8_t* srcPlanes[4] = {src, nullptr, nullptr, nullptr};
    int srcStrides[4] = {int(m_in.stride), 0, 0, 0};
    if (m_in.height > 0) {
      srcPlanes[0] = src + m_in.stride * uint64_t(h - 1);
      srcStrides[0] = -int(m_in.stride);
    }
    if (m_in.bitCount == 8) {
      FromGrey(frame, srcPlanes[0], srcStrides[0], h);
    } else {
      int rows = sws_scale(m_sws, srcPlanes, srcStrides, 0, h, frame->data, frame->linesize);
      if (rows != h) {
        LogFfmpegError(m_who.c_str(), "sws_scale", rows < 0 ? rows : AVERROR_BUG);
        return E_FAIL;
      }
    }
    REFERENCE_TIME start = 0, end = 0;
    HRESULT timed = in->GetTime(&start, &end);
    frame->pts = m_nextPts++;
    // With a fixed quantiser the encoder takes each frame's own quality.
    frame->quality = m_ctx->global_quality;
    picture->times = {SUCCEEDED(timed), start, timed == S_OK ? end : start + 1};
    if (m_forceKey) {
      frame->pict_type = AV_PICTURE_TYPE_I;
      m_forceKey = false;
    } else {
      frame->pict_type = AV_PICTURE_TYPE_NONE;
    }
    return S_OK;
  }

  // The encoding thread: encodes the queued pictures in order until the
  // encoder closes.
  void EncodeLoop() {
    for (;;) {
      Picture* picture = nullptr;
      {
        tv::MutexLock lock(m_encodeMutex);
        m_encodeCv.wait(lock.Native(), [this]() TV_REQUIRES(m_encodeMutex) {
          return !m_queued.empty() || m_quit;
        });
        if (m_quit) return;
        picture = m_queued.front();
        m_queued.pop_front();
        m_encoding = true;
      }
      std::deque<Coded> coded;
      HRESULT hr = Encode(picture, &coded);
      tv::MutexLock lock(m_encodeMutex);
      m_encoding = false;
      // After a refused delivery nothing more goes downstream; the packets
      // an encode made before it failed still do.
      if (SUCCEEDED(m_encodeError))
        for (Coded& c : coded) m_coded.push_back(std::move(c));
      if (FAILED(hr) && SUCCEEDED(m_encodeError)) m_encodeError = hr;
      m_free.push_back(picture);
      m_encodeCv.notify_all();
    }
  }

  HRESULT Encode(Picture* picture, std::deque<Coded>* coded) {
    {
      tv::MutexLock lock(m_encodeMutex);
      if (FAILED(m_encodeError)) return m_encodeError;  // the stream ends: no more packets
    }
    m_times[picture->frame->pts] = picture->times;
    int e = avcodec_send_frame(m_ctx, picture->frame);
    if (e < 0) {
      LogFfmpegError(m_who.c_str(), "avcodec_send_frame", e);
      return E_FAIL;
    }
    return ReceivePackets(coded);
  }

  // Waits until every queued picture is encoded; answers the first failure.
  HRESULT WaitUntilEncoded() {
    tv::MutexLock lock(m_encodeMutex);
    m_encodeCv.wait(lock.Native(), [this]() TV_REQUIRES(m_encodeMutex) {
      return (m_queued.empty() && !m_encoding) || m_quit;
    });
    return m_encodeError;
  }

  HRESULT EndOfStream() override {
    CAutoLock lock(&m_csReceive);
    HRESULT hr = S_OK;
    if (m_ctx != nullptr) {
      hr = WaitUntilEncoded();
      HRESULT delivered = DeliverCoded();
      if (SUCCEEDED(hr)) hr = delivered;
    }
    // The encoding thread is idle from here: the drain runs on this one.
    if (m_ctx != nullptr && SUCCEEDED(hr)) {
      int e = avcodec_send_frame(m_ctx, nullptr);
      if (e >= 0) {
        std::deque<Coded> coded;
        hr = ReceivePackets(&coded);
        {
          tv::MutexLock lock(m_encodeMutex);
          for (Coded& c : coded) m_coded.push_back(std::move(c));
        }
        HRESULT delivered = DeliverCoded();
        if (SUCCEEDED(hr)) hr = delivered;
      } else if (e != AVERROR_EOF) {
        LogFfmpegError(m_who.c_str(), "avcodec_send_frame", e);
      }
    }
    HRESULT eos = m_pOutput->DeliverEndOfStream();
    return FAILED(hr) ? hr : eos;
  }

  // ---- IAMVideoCompression ----
  STDMETHODIMP put_KeyFrameRate(long rate) override {
    if (rate < -1) return E_INVALIDARG;
    m_keyFrameRate = rate < 0 ? kDefaultKeyFrameRate : rate;
    return S_OK;
  }
  STDMETHODIMP get_KeyFrameRate(long* rate) override {
    if (rate == nullptr) return E_POINTER;
    *rate = m_keyFrameRate;
    return S_OK;
  }
  STDMETHODIMP put_PFramesPerKeyFrame(long) override { return E_NOTIMPL; }
  STDMETHODIMP get_PFramesPerKeyFrame(long*) override { return E_NOTIMPL; }
  STDMETHODIMP put_Quality(double q) override {
    if (m_codec.lossless) return E_NOTIMPL;
    if (q < 0) {
      m_quality = kDefaultQuality;  // a negative value restores the default
      return S_OK;
    }
    if (!(q <= 1.0)) return E_INVALIDARG;
    m_quality = q;
    return S_OK;
  }
  STDMETHODIMP get_Quality(double* q) override {
    if (q == nullptr) return E_POINTER;
    if (m_codec.lossless) return E_NOTIMPL;
    *q = m_quality;
    return S_OK;
  }
  STDMETHODIMP put_WindowSize(DWORDLONG) override { return E_NOTIMPL; }
  STDMETHODIMP get_WindowSize(DWORDLONG*) override { return E_NOTIMPL; }
  STDMETHODIMP GetInfo(LPWSTR version, int* cbVersion, LPWSTR description, int* cbDescription,
                       long* keyRate, long* pFrames, double* quality, long* caps) override {
    CopyText(u"1.0", version, cbVersion);
    CopyText(m_codec.name, description, cbDescription);
    if (keyRate != nullptr) *keyRate = m_codec.lossless ? 0 : kDefaultKeyFrameRate;
    if (pFrames != nullptr) *pFrames = 0;
    if (quality != nullptr) *quality = m_codec.lossless ? -1.0 : kDefaultQuality;
    if (caps != nullptr)
      *caps = m_codec.lossless ? 0 : (CompressionCaps_CanQuality | CompressionCaps_CanKeyFrame);
    return S_OK;
  }
  STDMETHODIMP OverrideKeyFrame(long) override {
    m_forceKey = true;
    return S_OK;
  }
  STDMETHODIMP OverrideFrameSize(long, long) override { return E_NOTIMPL; }

  // ---- ISpecifyPropertyPages ----
  STDMETHODIMP GetPages(CAUUID* pages) override {
    if (pages == nullptr) return E_POINTER;
    pages->cElems = 1;
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (pages->pElems == nullptr) {
      pages->cElems = 0;
      return E_OUTOFMEMORY;
    }
    pages->pElems[0] = CLSID_TvCompressorPropertyPage;
    return S_OK;
  }

 private:
  static void CopyText(const char16_t* text, LPWSTR out, int* cb) {
    if (cb == nullptr) return;
    int need = 0;
    while (text[need] != 0) ++need;
    if (out != nullptr && *cb >= 2) {
      int n = std::min(need, *cb / 2 - 1);
      memcpy(out, text, size_t(n) * 2);
      out[n] = 0;
    }
    *cb = (need + 1) * 2;
  }

  AVPixelFormat SourceFormat(const VideoFormat& f) const {
    if (f.bitCount == 24 || f.bitCount == 32) return m_codec.rgbFormat;
    if (f.bitCount == 8 && IsGreyPalette(f)) return m_codec.greyFormat;
    return AV_PIX_FMT_NONE;
  }

  // Grey rows into the encoder's picture in one pass, exact where the stream
  // is lossless: a grey ramp's indices are the grey values, and swscale's
  // palette path would expand every pixel to 32 bits first.
  void FromGrey(AVFrame* frame, const uint8_t* src, ptrdiff_t stride, int h)
      TV_REQUIRES(m_csReceive) {
    const int w = m_in.width;
    uint8_t* const* planes = frame->data;
    const int* lines = frame->linesize;
    auto row = [&](int plane, int y) { return planes[plane] + ptrdiff_t(y) * lines[plane]; };
    const auto format = AVPixelFormat(frame->format);
    for (int y = 0; y < h; ++y) {
      const uint8_t* in = src + ptrdiff_t(y) * stride;
      switch (format) {
        case AV_PIX_FMT_YUV420P:  // studio range: 16 to 235
          for (int x = 0; x < w; ++x) row(0, y)[x] = m_studioLuma[in[x]];
          break;
        case AV_PIX_FMT_GBRP:
          for (int p = 0; p < 3; ++p) memcpy(row(p, y), in, size_t(w));
          break;
        case AV_PIX_FMT_RGB24: {
          uint8_t* out = row(0, y);
          for (int x = 0; x < w; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = in[x];
          break;
        }
        default:  // GRAY8, and YUVJ420P's full-range luma
          memcpy(row(0, y), in, size_t(w));
          break;
      }
    }
    if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) {
      for (int p = 1; p < 3; ++p)
        for (int y = 0; y < (h + 1) / 2; ++y) memset(row(p, y), 128, size_t((w + 1) / 2));
    }
  }

  uint64_t MaxPacketBytes(const VideoFormat& f) const {
    // Lossless coders may exceed the raw size on noise; allow twice it and a margin.
    uint64_t raw = uint64_t(f.width) * uint64_t(std::abs(f.height)) * 4;
    return std::min<uint64_t>(raw * 2 + 65536, kMaxImageBytes);
  }

  HRESULT OpenEncoder(const VideoFormat& f, AVCodecContext** out) {
    const AVCodec* codec = avcodec_find_encoder_by_name(m_codec.encoder);
    if (codec == nullptr) return VFW_E_NO_TYPES;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (ctx == nullptr) return E_OUTOFMEMORY;
    ctx->width = f.width;
    ctx->height = std::abs(f.height);
    ctx->pix_fmt = SourceFormat(f);
    ctx->time_base = EncoderTimeBase(f.vih->AvgTimePerFrame);
    ctx->thread_count = 1;
    ctx->max_b_frames = 0;
    if (!m_codec.lossless) {
      long keyRate = m_keyFrameRate;
      ctx->gop_size = int(keyRate > 0 ? keyRate : 1);
      // Quality 1 is the finest quantiser, 0 the coarsest.
      ctx->flags |= AV_CODEC_FLAG_QSCALE;
      ctx->global_quality = int(std::lround((2.0 + (1.0 - m_quality) * 29.0) * FF_QP2LAMBDA));
    }
    int e = avcodec_open2(ctx, codec, nullptr);
    if (e < 0) {
      LogFfmpegError(m_who.c_str(), "avcodec_open2", e);
      avcodec_free_context(&ctx);
      return VFW_E_TYPE_NOT_ACCEPTED;
    }
    *out = ctx;
    return S_OK;
  }

  // Under the receive lock, or from the destructor.
  void CloseEncoder() TV_REQUIRES(m_csReceive) {
    if (m_encoder.joinable()) {
      {
        tv::MutexLock lock(m_encodeMutex);
        m_quit = true;
        m_encodeCv.notify_all();
      }
      m_encoder.join();
    }
    {
      tv::MutexLock lock(m_encodeMutex);
      m_coded.clear();
    }
    avcodec_free_context(&m_ctx);
    sws_freeContext(m_sws);
    m_sws = nullptr;
    for (Picture& picture : m_pictures) av_frame_free(&picture.frame);
    for (AVFrame*& spare : m_spares) av_frame_free(&spare);
    m_spares.clear();
    av_packet_free(&m_packet);
  }

  // A frame in the encoder's format with buffers of its own; null when out of memory.
  AVFrame* NewPictureFrame() {
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) return nullptr;
    frame->format = m_ctx->pix_fmt;
    frame->width = m_ctx->width;
    frame->height = m_ctx->height;
    int e = av_frame_get_buffer(frame, 0);
    if (e < 0) {
      LogFfmpegError(m_who.c_str(), "av_frame_get_buffer", e);
      av_frame_free(&frame);
    }
    return frame;
  }

  // Gives `picture` buffers nobody else reads. An encoder may keep the last
  // frame it coded until the next one (FFV1 does): that one goes among the
  // spares and a spare the encoder let go takes its place, where
  // av_frame_make_writable would copy the old picture into fresh memory
  // only for the conversion to overwrite it. On the delivering thread.
  bool MakeWritable(Picture* picture) TV_REQUIRES(m_csReceive) {
    if (av_frame_is_writable(picture->frame)) return true;
    for (AVFrame*& spare : m_spares) {
      if (av_frame_is_writable(spare)) {
        std::swap(spare, picture->frame);
        return true;
      }
    }
    AVFrame* frame = NewPictureFrame();
    if (frame == nullptr) return false;
    m_spares.push_back(picture->frame);
    picture->frame = frame;
    return true;
  }

  // Takes every packet the encoder has ready, with its frame's times, into `out`.
  HRESULT ReceivePackets(std::deque<Coded>* out) {
    for (;;) {
      int e = avcodec_receive_packet(m_ctx, m_packet);
      if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return S_OK;
      if (e < 0) {
        LogFfmpegError(m_who.c_str(), "avcodec_receive_packet", e);
        return E_FAIL;
      }
      Coded coded{decltype(Coded::packet)(av_packet_alloc())};
      if (!coded.packet) {
        av_packet_unref(m_packet);
        return E_OUTOFMEMORY;
      }
      av_packet_move_ref(coded.packet.get(), m_packet);
      auto it = m_times.find(coded.packet->pts);
      if (it != m_times.end()) {
        coded.times = it->second;
        m_times.erase(m_times.begin(), std::next(it));
      }
      out->push_back(std::move(coded));
    }
  }

  // Delivers the coded packets in order. A refusal ends the stream: the packets
  // left are dropped and the encoder stops.
  HRESULT DeliverCoded() TV_REQUIRES(m_csReceive) {
    for (;;) {
      Coded coded;
      {
        tv::MutexLock lock(m_encodeMutex);
        if (m_coded.empty()) return S_OK;
        coded = std::move(m_coded.front());
        m_coded.pop_front();
      }
      // The packet's bytes are lent to the delivery, not copied into a sample.
      const AVPacket& p = *coded.packet;
      m_lent.Lend(p.data, p.size);
      if (coded.times.valid) m_lent.SetTime(&coded.times.start, &coded.times.end);
      m_lent.SetSyncPoint((p.flags & AV_PKT_FLAG_KEY) != 0);
      HRESULT hr = m_lent.Deliver(m_pOutput);
      if (hr != S_OK) {
        tv::MutexLock lock(m_encodeMutex);
        hr = FAILED(hr) ? hr : E_FAIL;
        if (SUCCEEDED(m_encodeError)) m_encodeError = hr;
        m_coded.clear();
        m_encodeCv.notify_all();
        return hr;
      }
    }
  }

  const CodecInfo& m_codec;
  const std::string m_who;  // names the filter in the log
  // Settings: read when an encoder opens.
  std::atomic<double> m_quality{kDefaultQuality};
  std::atomic<long> m_keyFrameRate{kDefaultKeyFrameRate};
  std::atomic<bool> m_forceKey{false};
  // Streaming state, set up and torn down under the receive lock with the
  // encoding thread stopped. The conversion and the deliveries run under the
  // receive lock; the encoder, m_times and m_packet belong to the encoding
  // thread while it runs and to the end of stream once it is idle.
  AVCodecContext* m_ctx = nullptr;
  SwsContext* m_sws TV_GUARDED_BY(m_csReceive) = nullptr;
  AVPacket* m_packet = nullptr;
  VideoFormat m_in TV_GUARDED_BY(m_csReceive);
  int64_t m_nextPts TV_GUARDED_BY(m_csReceive) = 0;
  std::map<int64_t, Times> m_times;
  LentSample m_lent TV_GUARDED_BY(m_csReceive);
  Picture m_pictures[2];
  // Pictures' frames the encoder may still hold.
  std::vector<AVFrame*> m_spares TV_GUARDED_BY(m_csReceive);
  std::thread m_encoder;
  tv::Mutex m_encodeMutex;
  std::condition_variable m_encodeCv;
  // Pictures to convert into, and to encode.
  std::deque<Picture*> m_free TV_GUARDED_BY(m_encodeMutex);
  std::deque<Picture*> m_queued TV_GUARDED_BY(m_encodeMutex);
  std::deque<Coded> m_coded TV_GUARDED_BY(m_encodeMutex);  // packets to deliver, in order
  bool m_encoding TV_GUARDED_BY(m_encodeMutex) = false;    // a picture is being encoded
  bool m_quit TV_GUARDED_BY(m_encodeMutex) = false;        // the encoder closes
  // The first failed encode or delivery.
  HRESULT m_encodeError TV_GUARDED_BY(m_encodeMutex) = S_OK;
  // Grey to studio-range luma, 16 + g x 219 / 255 rounded.
  const std::array<uint8_t, 256> m_studioLuma = [] {
    std::array<uint8_t, 256> t{};
    for (int g = 0; g < 256; ++g) t[size_t(g)] = uint8_t(16 + (g * 219 + 127) / 255);
    return t;
  }();
};

template <int N>
CUnknown* CreateCompressor(LPUNKNOWN outer, HRESULT* phr) {
  auto* c = new (std::nothrow) Compressor(outer, kCodecs[N]);
  if (c == nullptr) *phr = E_OUTOFMEMORY;
  return c;
}

const LPFNNewCOMObject kCreators[] = {CreateCompressor<0>, CreateCompressor<1>, CreateCompressor<2>,
                                      CreateCompressor<3>, CreateCompressor<4>};
static_assert(std::size(kCreators) == std::size(kCodecs));

}  // namespace

void AppendCompressorClasses(std::vector<BuiltinClass>* out) {
  for (size_t i = 0; i < std::size(kCodecs); ++i) {
    if (avcodec_find_encoder_by_name(kCodecs[i].encoder) == nullptr) continue;
    out->push_back({kCodecs[i].clsid, kCodecs[i].name, kCreators[i], &CLSID_VideoCompressorCategory,
                    MERIT_DO_NOT_USE});
  }
}

}  // namespace tv::dshow
