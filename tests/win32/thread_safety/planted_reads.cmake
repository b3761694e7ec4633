# The lock labels of the tree are live: each row plants one unguarded read (or a call
# that needs a lock) into a real source, compiles the copy with that source's own
# command from the build's compile_commands.json, and expects clang to refuse it for
# exactly that read.
# -D COMMANDS=<compile_commands.json> -D SOURCE_ROOT=<tree> -D WORK=<scratch dir>
#
# A row: source file; the start of the line the read goes after; the planted statement;
# the start of the diagnostic it must draw (variable and mutex as clang names them).
# No field holds a semicolon, at which a CMake list would split the row: a line is
# named by its text before one, and the planted statement's own is added here.
cmake_policy(SET CMP0057 NEW)
set(rows
  "platform/kernel/src/fx/fx_core.cpp|void Executor::Flush() {|  if (posted_ == done_) return|reading variable 'posted_' requires holding mutex 'mutex_'"
  "platform/kernel/src/host/host_server.cpp|void HandleRetire(const std::shared_ptr<Connection>& c, const Received& msg) {|  if (c->regions.empty()) return|reading variable 'regions' requires holding mutex 'c->mutex'"
  "nuvgrb/backends/TessaviewEx_grab.cpp|DWORD TessaviewEx_GrabThread(ChannelInfo* channel) {|  if (channel->grabGeneration == 0) return 0|reading variable 'grabGeneration' requires holding mutex 'channel->grabMutex'"
  "platform/kernel/src/host/host_server.cpp|size_t Host::ConnectionCount() const {|  if (impl_->connections.empty()) return 0|reading variable 'connections' requires holding mutex 'impl_->serverMutex'"
  "platform/kernel/src/client/client.cpp|  void KeepPending(uint64_t id) {|    if (asyncPending_ == 0) return|reading variable 'asyncPending_' requires holding mutex 'mutex_'"
  "platform/kernel/src/client/client.cpp|  void Retire(uint64_t regionId) {|    if (sentRegions_.empty()) return|reading variable 'sentRegions_' requires holding mutex 'sendMutex_'"
  "platform/kernel/src/client/client.cpp|void RetireEverywhere(uint64_t regionId) {|  if (OpenConnections().open.empty()) return|reading variable 'open' requires holding mutex 'OpenConnections"
  "platform/kernel/src/host/com_bridge.cpp|bool AnyComBridge() {|  if (B().live.empty()) return false|reading variable 'live' requires holding mutex 'B\\(\\)\\.mutex'"
  "viewer/MainFrm.cpp|void CMainFrame::OnImageReady(LPARAM timeStamp) {|  if (m_bReadyFresh) return|reading variable 'm_bReadyFresh' requires holding mutex 'm_DisplayMutex'"
  "platform/dshow/src/avimux.cpp|  HRESULT EndOfStream() TV_EXCLUDES(m_muxMutex) {|    if (m_ended) return S_OK|reading variable 'm_ended' requires holding mutex 'm_muxMutex'"
  "directshow/capture/TVEx_DsStream.cpp|void CTVEx_DsStream::OnFrame(const NUVGRB_FrameInfo& frame) {|  if (m_streamRaw) return|reading variable 'm_streamRaw' requires holding mutex 'm_frameLock'"
  "platform/dshow/src/transform.cpp|HRESULT CTransformFilter::EndOfStream() {|  if (m_bSampleSkipped) return S_OK|reading variable 'm_bSampleSkipped' requires holding mutex 'm_csReceive'"
  "platform/kernel/src/fx/fx_io.cpp|WDFAPI NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST* OutRequest) {|  if (FxQueue::From(Queue)->turns.empty()) return STATUS_NO_MORE_ENTRIES|reading variable 'turns' requires holding mutex '[^']*device->state'"
  "platform/kernel/src/fx/fx_io.cpp|WDFAPI NTSTATUS WdfRequestGetStatus(WDFREQUEST Request) {|  if (FxRequest::From(Request)->status == STATUS_PENDING) return STATUS_PENDING|reading variable 'status' requires holding mutex '[^']*device->state'"
  "nuvgrb/backends/TessaviewEx_grab.cpp|LONG HasDMAAccess(TVEX_GIS* card, BYTE port) {|  if (card->dwAccessMask == 0) return 0|reading variable 'dwAccessMask' requires holding mutex 'card->hMutex'"
  "platform/dshow/src/allocator.cpp|HRESULT CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* props) {|  if (m_bCommitted) return S_OK|reading variable 'm_bCommitted' requires holding mutex 'm_mutex'"
  "platform/dshow/src/compressor.cpp|  HRESULT WaitUntilEncoded() {|    if (m_quit) return S_OK|reading variable 'm_quit' requires holding mutex 'm_encodeMutex'"
  "platform/dshow/src/compressor.cpp|  HRESULT GetMediaType(int pos, CMediaType* mt) override {|    if (m_sws == nullptr) return E_FAIL|reading variable 'm_sws' requires holding mutex 'm_csReceive'"
  # The state is atomic, for the looks that take no lock; a read elsewhere still needs it.
  "platform/dshow/src/filter.cpp|HRESULT CBaseFilter::NotifyEvent(long EventCode, LONG_PTR p1, LONG_PTR p2) {|  if (m_State == State_Stopped) return E_UNEXPECTED|reading variable 'm_State' requires holding mutex 'm_pLock'"
  "platform/imaging/src/parallel.cpp|  void Drain(const Loop& loop, int slot) {|    if (loop_.blocks == 0) return|reading variable 'loop_' requires holding mutex 'm_'"
  "platform/imaqkit/src/host.cpp|uint64_t Engine::LateFrames() const {|  if (adaptor_ == nullptr) return 0|reading variable 'adaptor_' requires holding mutex 'control_'"
  "platform/imaqkit/src/host.cpp|bool PropContainer::isPropertyAvailable(const char* name) const {|  if (impl_->props.empty()) return false|reading variable 'props' requires holding mutex 'impl_->mutex'"
  # A written lock order (TV_ACQUIRED_AFTER, checked with -Wthread-safety-beta): the
  # card lock is taken after a port's grab control, never before it.
  "nuvgrb/backends/TessaviewEx_grab.cpp|LONG HasDMAAccess(TVEX_GIS* card, BYTE port) {|  CAutoLockMutex cardFirst(card->hMutex), controlSecond(card->channel[port].grabControl)|mutex 'grabControl' must be acquired before 'hMutex'"
  "nuvgrb/backends/TessaviewEx_uart.cpp|NUVGRB_STATUS TessaviewEx_UART_GetBaudRate(TVEX_GIS* card, BYTE port, DWORD* baudRate) {|  if (card->saved[port].baudRate == -1) return NUVGRB_OK|reading variable 'saved' requires holding mutex 'card->hMutex'"
  # A timed wait that failed holds nothing: a read on its failure path is refused.
  "viewer/MainFrm.cpp|  MutexHold hold(m_DisplayMutex, std::defer_lock)|  if (!hold.TryLock(0) && m_bReadyFresh) return|reading variable 'm_bReadyFresh' requires holding mutex 'm_DisplayMutex'"
  "tests/win32/timed_mutex_test.cpp|std::optional<int> ReadWithin(Guarded& g, std::chrono::nanoseconds span) {|  if (!g.mu.TryLockFor(span) && g.value == 7) return std::nullopt|reading variable 'value' requires holding mutex 'g.mu'"
  "tests/kernel/kernel_services_test.cpp|  NTSTATUS status = WdfWaitLockAcquire(w.lock, timeout)|  if (status != 0 && w.value == 7) return status|reading variable 'value' requires holding mutex 'w.lock'"
  # The framework's interrupt lock, and driver data labelled against a lock handle.
  "platform/kernel/src/fx/fx_device.cpp|  if (!i->config.EvtInterruptDpc) return FALSE|  if (i->enabled) return FALSE|reading variable 'enabled' requires holding mutex 'i->lock'"
  "drivers/kernel/isr.cpp|ULONG ReadDpcFlags(TVEX_DEVICE_CONTEXT* ext) {|  if (ext->DpcFlags == 0) return 0|reading variable 'DpcFlags' requires holding mutex 'ext->interrupt'"
  "drivers/kernel/dma_requests.cpp|VOID OnGetSnapTimeout(TVEX_IOCTL_CALL& c) {|  if (Chan(c.ext, c.chnl).snap_timeout == 0) return|reading variable 'snap_timeout' requires holding mutex '[^']*lock'"
  "drivers/kernel/dma.cpp|USHORT CardDropCounter(TVEX_DEVICE_CONTEXT* ext, ULONG chnl) {|  Card_SetCaptureEnable(ext, chnl, 0)|calling function 'Card_SetCaptureEnable' requires holding mutex 'ext->interrupt'"
  "tests/kernel/test_driver.cpp|    case IOCTL_TEST_STATS: {|      if (ctx->keptCount == 0) break|reading variable 'keptCount' requires holding mutex 'ctx->lock'"
  "log/FileOutput.cpp|int FileOutput::Write(const WCHAR* line, int length, const LogRecord* record) {|  if (!file_) return -1|reading variable 'file_' requires holding mutex 'lock_'"
  "platform/cardbus/src/driver.cpp|  BOOL Snap(LPVOID out, DWORD outLen, LPDWORD returned) TV_EXCLUDES(mu_) {|    if (grabbing_) return FALSE|reading variable 'grabbing_' requires holding mutex 'mu_'"
  "platform/cardsim/src/card_dma.cpp|FrameResult Card::RunFrame(int port) {|  if (s_->transfer[0].rowBytes.empty()) return FrameResult{}|reading variable 'rowBytes' requires holding mutex '[^']*stepMu'"
)
file(READ ${COMMANDS} commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(failures "")
# The compile commands of the rows' sources, found in one pass over the database.
set(wanted "")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 source)
  list(APPEND wanted ${SOURCE_ROOT}/${source})
endforeach()
foreach(i RANGE ${last})
  string(JSON entry GET "${commands}" ${i})
  string(JSON file GET "${entry}" file)
  if(file IN_LIST wanted)
    string(JSON command_${file} GET "${entry}" command)
  endif()
endforeach()
# Each row's copy, compiled in place of its source (syntax and analysis only), four
# at a time: the commands of one execute_process run side by side.
set(index 0)
set(batch "")
set(started "")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 source)
  list(GET fields 1 anchor)
  list(GET fields 2 planted)
  set(path ${SOURCE_ROOT}/${source})
  set(command "${command_${path}}")
  math(EXPR index "${index} + 1")
  if(command STREQUAL "")
    string(APPEND failures "${source}: not in ${COMMANDS}\n")
    continue()
  endif()
  file(READ ${path} text)
  string(FIND "${text}" "\n${anchor}" at)
  if(at EQUAL -1)
    string(APPEND failures "${source}: no line '${anchor}' to plant after\n")
    continue()
  endif()
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${text}" ${at} -1 rest)
  string(FIND "${rest}" "\n" length)
  math(EXPR after "${at} + ${length} + 1")
  string(SUBSTRING "${text}" 0 ${after} head)
  string(SUBSTRING "${text}" ${after} -1 tail)
  set(text "${head}${planted};  // planted\n${tail}")
  get_filename_component(name ${source} NAME)
  get_filename_component(dir ${path} DIRECTORY)
  set(copy ${WORK}/planted_${index}_${name})
  file(WRITE ${copy} "${text}")
  separate_arguments(args UNIX_COMMAND "${command}")
  list(FIND args "-o" o)
  list(REMOVE_AT args ${o})
  list(REMOVE_AT args ${o})
  list(REMOVE_ITEM args "-c" "${path}")
  # One shell a row, writing the compiler's errors and status beside the copy.
  list(APPEND batch COMMAND sh -c "\"$0\" \"$@\" 2>'${copy}.err'\necho $? >'${copy}.rc'"
       ${args} -iquote ${dir} -fsyntax-only ${copy})
  list(APPEND started "${index}|${row}")
  list(LENGTH started count)
  math(EXPR full "${count} % 4")
  if(full EQUAL 0)
    execute_process(${batch} WORKING_DIRECTORY ${WORK})
    set(batch "")
  endif()
endforeach()
if(batch)
  execute_process(${batch} WORKING_DIRECTORY ${WORK})
endif()
foreach(entry IN LISTS started)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 index)
  list(GET fields 1 source)
  list(GET fields 4 expected)
  get_filename_component(name ${source} NAME)
  set(copy ${WORK}/planted_${index}_${name})
  file(READ ${copy}.rc result)
  file(READ ${copy}.err err)
  string(STRIP "${result}" result)
  if(result EQUAL 0)
    string(APPEND failures "${source}: the planted read compiled\n")
  elseif(NOT err MATCHES "planted_${index}_${name}:[0-9]+:[0-9]+: error: ${expected}")
    string(APPEND failures "${source}: refused, but not for the planted read:\n${err}\n")
  else()
    message(STATUS "${source}: refused: ${expected}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
