// I/O queues, requests and file objects: presentation, cancellation, forwarding,
// completion and the request checker.
#include <cstdio>

#include "fx.h"

namespace tv::kmdf {

namespace {

// File objects closed while requests of theirs were still outstanding, and the
// leaks of those whose device was deleted before anyone asked for them.
tv::Mutex g_closingMutex;
// An entry goes in when CloseFile finds requests still outstanding, and comes out when the last of
// them completes or when the file's leaks are collected.
std::set<FxFile*> g_closing TV_GUARDED_BY(g_closingMutex);
std::vector<std::string> g_leaksOfDeletedDevices TV_GUARDED_BY(g_closingMutex);

std::string Describe(FxRequest* r) {
  char text[96];
  snprintf(text, sizeof text, "request %p (code 0x%08X)", static_cast<void*>(r), r->code);
  return text;
}

// ---- A queue's waiting requests: lanes per file object, presented in turns ----

bool NoneWaiting(FxQueue* q) TV_REQUIRES(q->device->state) {
  // A file stands in turns exactly as long as its lane holds a request, so the empty list answers
  // for all lanes at once.
  return q->turns.empty();
}

// Puts a request at the end of its file's lane (first: at its head, and the lane
// next in turn).
void Enqueue(FxQueue* q, const std::shared_ptr<FxRequest>& r, bool first)
    TV_REQUIRES(q->device->state) {
  r->device->state.AssertHeld();  // the queue's device: a request waits on its own
  // The key may be null: requests without a file object share one lane.
  auto [at, made] = q->lanes.try_emplace(r->file.get());
  FxQueue::Lane& lane = at->second;
  // Just a newly made lane gets a place in turns. The iterator is kept in the lane so that TakeOut
  // can drop the place without a search.
  if (made) lane.turn = q->turns.insert(first ? q->turns.begin() : q->turns.end(), at->first);
  r->waitingAt = lane.requests.insert(first ? lane.requests.begin() : lane.requests.end(), r);
  r->waiting = true;
}

// Takes the request out of its lane, whatever its place, in constant time.
void TakeOut(FxQueue* q, FxRequest* r) TV_REQUIRES(q->device->state) {
  r->device->state.AssertHeld();
  // Makes a second removal harmless. CancelQueuedLocked takes a request out before its completion
  // runs, and that completion, still seeing the queued state, calls here again.
  if (!r->waiting) return;
  auto lane = q->lanes.find(r->file.get());
  // This drops the lane's reference to the request, so the caller must hold one of its own for the
  // write that follows.
  lane->second.requests.erase(r->waitingAt);
  r->waiting = false;
  // An empty lane must go together with its turn, or NoneWaiting would report work and TakeNext
  // would read the front of an empty list.
  if (lane->second.requests.empty()) {
    q->turns.erase(lane->second.turn);
    q->lanes.erase(lane);
  }
}

// The head of the lane whose turn it is; that lane's next request waits for the
// other lanes' turns.
std::shared_ptr<FxRequest> TakeNext(FxQueue* q) TV_REQUIRES(q->device->state) {
  // There must be a waiting request. With a1 and a2 in file A's lane and b1 in B's, turns is A, B:
  // a1 comes out and A moves to the back, b1 comes out and B's lane vanishes, then a2 follows.
  const FxFile* file = q->turns.front();
  std::shared_ptr<FxRequest> r = q->lanes.at(file).requests.front();
  TakeOut(q, r.get());
  // If the request was the lane's last, TakeOut has already removed the turn and the front is
  // another file, which must not lose its place. Splicing moves the list node itself, so the
  // iterator stored in the lane stays valid.
  if (!q->turns.empty() && q->turns.front() == file)
    q->turns.splice(q->turns.end(), q->turns, q->turns.begin());
  return r;
}

// Returns a copy because cancelling takes requests out of the very lanes this walks. The order is
// lane by lane, not the order of presentation.
std::vector<std::shared_ptr<FxRequest>> AllWaiting(FxQueue* q) TV_REQUIRES(q->device->state) {
  std::vector<std::shared_ptr<FxRequest>> all;
  for (const FxFile* f : q->turns) {
    const auto& lane = q->lanes.at(f).requests;
    all.insert(all.end(), lane.begin(), lane.end());
  }
  return all;
}

void SchedulePumpLocked(FxQueue* q) TV_REQUIRES(q->device->state);

// Runs the queue's callback for each request it may present now; called on the
// device's executor only. Other work posted meanwhile (the DPC, another queue's
// requests) takes the device lock after the callback that runs.
void Pump(FxQueue* q) {
  FxDevice* d = q->device;
  tv::MutexLock lock(d->state);
  // Cleared before the loop, so that a request arriving during a callback can schedule a further
  // pump. If that happens, the yield below finds one already scheduled and leaves the rest to it.
  q->pumpScheduled = false;
  for (bool first = true;; first = false) {
    // Checked again on each round, since the lock was released for the callback and the queue may
    // have been stopped, purged or emptied meanwhile.
    if (q->stopped || NoneWaiting(q) || q->config.DispatchType == WdfIoQueueDispatchManual) return;
    // A sequential queue has one request with the driver at a time. The completion, forwarding or
    // requeueing that lowers inFlight schedules the next pump.
    if (q->config.DispatchType == WdfIoQueueDispatchSequential && q->inFlight > 0) return;
    // Gives way to other work on the executor between requests. The first round skips this test,
    // so a pump that may present something presents at least one request before it yields.
    if (!first && d->exec.Waiting()) {
      SchedulePumpLocked(q);
      return;
    }
    // This reference keeps the request alive past the callback, which may complete it; onServed
    // below still needs it.
    auto r = TakeNext(q);
    r->state = RequestState::Presented;
    q->inFlight++;
    q->driverOwned.insert(r.get());
    auto& c = q->config;
    // The callback calls back into functions such as WdfRequestComplete that take this same lock,
    // so it cannot be held here.
    lock.Unlock();
    WDFQUEUE qh = q->Handle();
    WDFREQUEST rh = r->Handle();
    // The callback for the type is preferred, then EvtIoDefault. With neither set the request is
    // completed here, as otherwise it would stay with a driver that never saw it.
    switch (r->type) {
      case WdfRequestTypeRead:
        if (c.EvtIoRead)
          c.EvtIoRead(qh, rh, r->outLength);
        else if (c.EvtIoDefault)
          c.EvtIoDefault(qh, rh);
        else
          WdfRequestComplete(rh, STATUS_INVALID_DEVICE_REQUEST);
        break;
      case WdfRequestTypeWrite:
        if (c.EvtIoWrite)
          c.EvtIoWrite(qh, rh, r->inLength);
        else if (c.EvtIoDefault)
          c.EvtIoDefault(qh, rh);
        else
          WdfRequestComplete(rh, STATUS_INVALID_DEVICE_REQUEST);
        break;
      case WdfRequestTypeDeviceControlInternal:
        if (c.EvtIoInternalDeviceControl)
          c.EvtIoInternalDeviceControl(qh, rh, r->outLength, r->inLength, r->code);
        else if (c.EvtIoDefault)
          c.EvtIoDefault(qh, rh);
        else
          WdfRequestComplete(rh, STATUS_INVALID_DEVICE_REQUEST);
        break;
      // Types not named above take the device control path. The output length is passed before the
      // input length.
      default:
        if (c.EvtIoDeviceControl)
          c.EvtIoDeviceControl(qh, rh, r->outLength, r->inLength, r->code);
        else if (c.EvtIoDefault)
          c.EvtIoDefault(qh, rh);
        else
          WdfRequestComplete(rh, STATUS_INVALID_DEVICE_REQUEST);
        break;
    }
    // The exchange lets just one of this and FinishComplete have onServed. If the driver completed
    // the request inside the callback, FinishComplete got there first and dropped the function
    // without calling it.
    if (!r->served.exchange(true)) {
      auto fn = std::move(r->onServed);
      if (fn) fn(*r);
    }
    lock.Lock();
  }
}

void SchedulePumpLocked(FxQueue* q) TV_REQUIRES(q->device->state) {
  // Nothing to present: whatever queues a request or restarts the queue schedules
  // again (a completion, for one, needs no pump on an empty queue).
  if (q->pumpScheduled || q->config.DispatchType == WdfIoQueueDispatchManual || NoneWaiting(q) ||
      q->stopped)
    return;
  // Allows one pending pump per queue; Pump clears the flag when it starts. It is posted and not
  // run here because the caller holds the device lock that Pump takes.
  q->pumpScheduled = true;
  q->device->exec.Post([q] { Pump(q); });
}

// Completed requests stay allocated a while, so that a driver completing one again
// meets the checker instead of freed memory.
tv::Mutex g_graveMutex;
std::deque<std::shared_ptr<FxRequest>> g_grave TV_GUARDED_BY(g_graveMutex);

// Runs the completion's outside effects without the device lock. The caller has already set the
// Completed state under that lock, which keeps a second completion from coming this far.
void FinishComplete(const std::shared_ptr<FxRequest>& r, NTSTATUS status, ULONG_PTR information) {
  // What it holds (the transport's connection) goes with the request's completion.
  if (!r->served.exchange(true)) r->onServed = nullptr;
  if (r->onComplete) {
    auto fn = std::move(r->onComplete);
    r->onComplete = nullptr;
    fn(*r, status, information);
  }
  r->keepAlive.reset();
  // Dispatch made the request own itself, and that cycle is broken here. The reference is moved
  // out under the lock but let go when the function returns, after the locks are released.
  std::shared_ptr<FxRequest> self;
  {
    tv::MutexLock l(r->device->state);
    self = std::move(r->self);
  }
  {
    tv::MutexLock lock(g_graveMutex);
    g_grave.push_back(r);
    // Bounds the memory held: with 1024 requests kept, the next one pushes out the oldest.
    if (g_grave.size() > 1024) g_grave.pop_front();
  }
  std::function<void()> closed;
  if (r->file) {
    tv::MutexLock lock(r->file->device->state);
    r->file->outstanding.erase(r.get());
    // The last request of a closing file finishes the close that CloseFile had to leave open. The
    // closed flag, tested and set under the device lock, lets onClosed be taken once, here or
    // there.
    if (r->file->closing && r->file->outstanding.empty() && !r->file->closed) {
      r->file->closed = true;
      closed = std::move(r->file->onClosed);
    }
  }
  if (closed) {
    {
      tv::MutexLock lock(g_closingMutex);
      g_closing.erase(r->file.get());
    }
    PostPassive(std::move(closed));
  }
}

// Completes a queued (not presented) request as cancelled.
void CancelQueuedLocked(FxDevice* d, const std::shared_ptr<FxRequest>& r,
                        std::vector<std::function<void()>>& after) TV_REQUIRES(d->state) {
  FxQueue* q = r->queue;
  TakeOut(q, r.get());
  if (q->config.EvtIoCanceledOnQueue) {
    // Presented to the driver to complete, under the device lock.
    r->state = RequestState::Presented;
    q->driverOwned.insert(r.get());
    // Counted so that a sequential queue presents nothing more until the driver has completed this
    // one.
    if (q->config.DispatchType == WdfIoQueueDispatchSequential) q->inFlight++;
    auto fn = q->config.EvtIoCanceledOnQueue;
    d->exec.Post([fn, q, r] { fn(q->Handle(), r->Handle()); });
  } else {
    // Left for the caller to run after unlocking, because completion takes the device lock. The
    // captured pointer keeps the request alive until then.
    after.push_back([r] { WdfRequestCompleteWithInformation(r->Handle(), STATUS_CANCELLED, 0); });
  }
}

void RequestCancelLocked(FxDevice* d, const std::shared_ptr<FxRequest>& r,
                         std::vector<std::function<void()>>& after) TV_REQUIRES(d->state) {
  if (r->state == RequestState::Completed) return;
  // The flag outlasts this call: a request the driver holds without a cancel routine is merely
  // marked, and marking it cancelable or forwarding it later acts on the flag.
  r->cancelRequested = true;
  if (r->state == RequestState::Queued && r->queue) {
    CancelQueuedLocked(d, r, after);
  } else if (r->cancelRoutine && !r->cancelScheduled) {
    // Ensures the routine is posted once, and tells WdfRequestUnmarkCancelable that it is too
    // late.
    r->cancelScheduled = true;
    auto fn = r->cancelRoutine;
    // Cleared so that the routine can complete the request without the checker reporting it as
    // still marked cancelable.
    r->cancelRoutine = nullptr;
    d->exec.Post([fn, r] { fn(r->Handle()); });
  }
}

}  // namespace

// For callers that do not hold the device lock.
void SchedulePump(FxQueue* q) {
  tv::MutexLock lock(q->device->state);
  SchedulePumpLocked(q);
}

FxQueue* QueueFor(FxDevice* d, WDF_REQUEST_TYPE type) {
  tv::MutexLock lock(d->state);
  // A queue configured for the type wins over the default queue. The result is null when there is
  // neither, which Dispatch answers by failing the request.
  auto it = d->dispatching.find(int(type));
  if (it != d->dispatching.end()) return it->second;
  return d->defaultQueue;
}

void Dispatch(FxDevice* d, std::shared_ptr<FxRequest> r) {
  // Held from the choice of queue until the request is in its lane. Cancel takes the same lock, so
  // it cannot land between the two, and requests enter the lanes in the order they pass here.
  tv::MutexLock gate(d->intake);
  FxQueue* q = QueueFor(d, r->type);
  std::vector<std::function<void()>> after;
  bool pump = false;
  r->device = d;  // before the request is shared
  {
    tv::MutexLock lock(d->state);
    // The request owns itself from here until FinishComplete or a leak report takes the reference
    // away, so it lives on even if the caller lets go of its pointer.
    r->self = r;
    if (r->file) r->file->outstanding[r.get()] = r;
    if (!q || q->purged || d->removed) {
      r->queue = nullptr;
      // Fails the request outside the lock. A purged queue or removed device gives
      // STATUS_DEVICE_REMOVED, no queue at all STATUS_INVALID_DEVICE_REQUEST. With r->queue null,
      // completion touches no queue's counts.
      after.push_back([r, q] {
        WdfRequestCompleteWithInformation(
            r->Handle(), q ? STATUS_DEVICE_REMOVED : STATUS_INVALID_DEVICE_REQUEST, 0);
      });
    } else {
      r->queue = q;
      r->state = RequestState::Queued;
      Enqueue(q, r, false);
      // A stopped queue is not tested for here: Pump sees it, clears the flag and returns, and the
      // request waits for a restart.
      if (!q->pumpScheduled && q->config.DispatchType != WdfIoQueueDispatchManual)
        pump = q->pumpScheduled = true;
    }
  }
  // Released first because the pump may run driver code on this thread, and a driver calling
  // WdfRequestCancelSentRequest needs this lock in Cancel.
  gate.Unlock();
  // The pump takes the device lock itself: on this thread when it is free.
  if (pump) d->exec.RunOrPost([q] { Pump(q); });
  for (auto& fn : after) fn();
}

void Cancel(const std::shared_ptr<FxRequest>& r) {
  FxDevice* d = r->device;
  if (!d) return;  // never dispatched
  tv::MutexLock gate(d->intake);
  std::vector<std::function<void()>> after;
  {
    tv::MutexLock lock(d->state);
    RequestCancelLocked(d, r, after);
  }
  // The completions below run the host's and the driver's code, so neither lock may still be held.
  gate.Unlock();
  for (auto& fn : after) fn();
}

// Cancels what the file still has outstanding and tells whether the close is already finished. On
// false, onClosed follows later, when the last request completes, unless the file is reported as
// leaking first.
bool CloseFile(FxDevice* d, const std::shared_ptr<FxFile>& f) {
  std::vector<std::shared_ptr<FxRequest>> requests;
  std::function<void()> closed;
  {
    tv::MutexLock lock(d->state);
    f->device->state.AssertHeld();  // f is d's
    f->closing = true;
    // Copied, since each completion erases its request from outstanding.
    for (auto& [p, r] : f->outstanding) requests.push_back(r);
    if (f->outstanding.empty() && !f->closed) {
      f->closed = true;
      closed = std::move(f->onClosed);
    } else if (!f->closed) {
      // Inserted while the device lock is held. FinishComplete needs that lock to see the file
      // closing, so its erase cannot come before this insert.
      tv::MutexLock l(g_closingMutex);
      g_closing.insert(f.get());
    }
  }
  for (auto& r : requests) Cancel(r);
  if (closed) PostPassive(std::move(closed));
  // Read afresh because the cancels may have finished the close. With two queued requests and no
  // EvtIoCanceledOnQueue, both complete inside Cancel, the second empties outstanding and sets
  // closed, and the result is true.
  tv::MutexLock lock(d->state);
  return f->closed;
}

namespace {

// What the host lets go of with a leak report, released once no framework lock is
// held (the close callback holds the connection, whose end closes its socket).
struct Released {
  std::vector<std::shared_ptr<FxRequest>> requests;
  std::vector<std::function<void()>> closers;
};

// Reported once; a driver that still completes one of these requests uses a dead
// handle, as it would on Windows.
void TakeLeaksLocked(FxFile* f, std::vector<std::string>& reports, Released& released)
    TV_REQUIRES(f->device->state, g_closingMutex) {
  for (auto& [p, r] : f->outstanding) {
    r->device->state.AssertHeld();  // f's device: a file's requests are its device's
    reports.push_back(Describe(p) + " leaked: never completed after its file object closed");
    // Taking the self reference ends the request's ownership of itself. Both references go to
    // released, so nothing is destroyed while the map is being walked.
    released.requests.push_back(std::move(r->self));
    released.requests.push_back(r);
  }
  f->outstanding.clear();
  // The close callback is handed over to be destroyed, not called. The explicit null matters
  // because a moved-from std::function has an unspecified value.
  released.closers.push_back(std::move(f->onClosed));
  f->onClosed = nullptr;
}

}  // namespace

std::vector<std::string> LeakedAtClose() {
  // Declared before the locks so that it is destroyed after them; what it holds may run
  // destructors that must not meet a held lock.
  Released released;
  tv::MutexLock lock(g_closingMutex);
  std::vector<std::string> out = std::move(g_leaksOfDeletedDevices);
  g_leaksOfDeletedDevices.clear();
  // Every file here belongs to a live device: a device takes its own out as it goes.
  for (FxFile* f : g_closing) {
    tv::MutexLock l(f->device->state);
    TakeLeaksLocked(f, out, released);
  }
  g_closing.clear();
  return out;
}

// Turns the leaks of a departing device into plain text that LeakedAtClose can return later, and
// removes its files from g_closing while the device still exists.
void TakeLeaksOfDevice(FxDevice* d) {
  Released released;
  tv::MutexLock state(d->state);
  tv::MutexLock lock(g_closingMutex);
  for (auto it = g_closing.begin(); it != g_closing.end();) {
    if ((*it)->device != d) {
      ++it;
      continue;
    }
    TakeLeaksLocked(*it, g_leaksOfDeletedDevices, released);
    // erase returns the next entry, as the erased iterator can no longer be advanced.
    it = g_closing.erase(it);
  }
}

void StopQueues(FxDevice* d, bool purge) {
  std::vector<std::function<void()>> after;
  {
    tv::MutexLock lock(d->state);
    d->queuesStarted = false;
    for (FxQueue* q : d->queues) {
      // A suspend touches just the power-managed queues; a purge takes them all.
      if (!q->powerManaged && !purge) continue;
      q->stopped = true;
      if (purge) {
        q->purged = true;
        for (auto& r : AllWaiting(q)) RequestCancelLocked(d, r, after);
      }
      ULONG flags = purge ? WdfRequestStopActionPurge : WdfRequestStopActionSuspend;
      for (FxRequest* r : q->driverOwned) {
        auto sr = r->shared_from_this();
        // With EvtIoStop the driver decides what becomes of a request it holds, even on a purge.
        // Without it, a purge asks for cancellation and a suspend leaves the request alone.
        if (q->config.EvtIoStop) {
          // For example, a purge with a cancel routine set passes the purge action and the
          // cancelable bit together. The value is worked out now, under the lock, not when the
          // callback runs.
          ULONG f = flags | (r->cancelRoutine ? WdfRequestStopRequestCancelable : 0);
          auto fn = q->config.EvtIoStop;
          d->exec.Post([fn, q, sr, f] { fn(q->Handle(), sr->Handle(), f); });
        } else if (purge) {
          RequestCancelLocked(d, sr, after);
        }
      }
    }
  }
  for (auto& fn : after) fn();
  // Called without the device lock, which the posted callbacks may need.
  d->exec.Flush();
}

void StartQueues(FxDevice* d) {
  tv::MutexLock lock(d->state);
  d->queuesStarted = true;
  for (FxQueue* q : d->queues) {
    // A purged queue stays stopped until WdfIoQueueStart clears the mark.
    if (q->purged) continue;
    bool wasStopped = q->stopped;
    q->stopped = false;
    // Only a queue that really was stopped tells the driver to resume the requests it holds.
    if (wasStopped && q->config.EvtIoResume)
      for (FxRequest* r : q->driverOwned) {
        auto sr = r->shared_from_this();
        auto fn = q->config.EvtIoResume;
        d->exec.Post([fn, q, sr] { fn(q->Handle(), sr->Handle()); });
      }
    SchedulePumpLocked(q);
  }
}

}  // namespace tv::kmdf

using namespace tv::kmdf;

// ---- Queues ----
WDFAPI NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config,
                                 PWDF_OBJECT_ATTRIBUTES a, WDFQUEUE* Queue) {
  if (!Device || !Config || !Queue) return STATUS_INVALID_PARAMETER;
  if (Config->DispatchType <= WdfIoQueueDispatchInvalid ||
      Config->DispatchType >= WdfIoQueueDispatchMax)
    return STATUS_INVALID_PARAMETER;
  FxDevice* d = FxDevice::From(Device);
  {
    tv::MutexLock lock(d->state);
    // A device has one default queue; a second is refused before anything is allocated.
    if (Config->DefaultQueue && d->defaultQueue) return STATUS_INVALID_DEVICE_REQUEST;
  }
  auto* q = new FxQueue;
  q->device = d;
  q->config = *Config;
  // Anything but an explicit WdfFalse counts as power-managed, the default setting included.
  q->powerManaged = Config->PowerManaged != WdfFalse;
  q->SetParent(a && a->ParentObject ? FxObject::From(a->ParentObject) : d);
  q->ApplyAttributes(a);
  {
    tv::MutexLock lock(d->state);
    // A request the driver gets before its hardware is prepared and powered would
    // meet registers and state still being set up.
    q->stopped = q->powerManaged && !d->queuesStarted;
    d->queues.push_back(q);
    if (Config->DefaultQueue) d->defaultQueue = q;
  }
  *Queue = q->Handle();
  return STATUS_SUCCESS;
}

WDFAPI NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE Device, WDFQUEUE Queue,
                                                     WDF_REQUEST_TYPE type) {
  if (!Device || !Queue) return STATUS_INVALID_PARAMETER;
  if (type != WdfRequestTypeRead && type != WdfRequestTypeWrite &&
      type != WdfRequestTypeDeviceControl && type != WdfRequestTypeDeviceControlInternal)
    return STATUS_INVALID_PARAMETER;
  FxDevice* d = FxDevice::From(Device);
  tv::MutexLock lock(d->state);
  // A later call for the same type replaces the earlier queue. Requests already waiting stay where
  // they are, since the map is read at dispatch.
  d->dispatching[int(type)] = FxQueue::From(Queue);
  return STATUS_SUCCESS;
}

WDFAPI WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue) {
  return FxQueue::From(Queue)->device->Handle();
}

WDFAPI NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST* OutRequest) {
  FxQueue* q = FxQueue::From(Queue);
  tv::MutexLock lock(q->device->state);
  // A stopped queue answers like an empty one, even if requests wait in it.
  if (q->stopped || NoneWaiting(q)) {
    *OutRequest = nullptr;
    return STATUS_NO_MORE_ENTRIES;
  }
  auto r = TakeNext(q);
  r->state = RequestState::Presented;
  // Same bookkeeping as in Pump, so completion, stop and purge treat a fetched request like a
  // presented one.
  q->driverOwned.insert(r.get());
  q->inFlight++;
  *OutRequest = r->Handle();
  return STATUS_SUCCESS;
}

WDFAPI VOID WdfIoQueueStart(WDFQUEUE Queue) {
  FxQueue* q = FxQueue::From(Queue);
  tv::MutexLock lock(q->device->state);
  q->stopped = false;
  // Lifts a purge as well, so that Dispatch and forwarding accept requests for this queue again.
  q->purged = false;
  SchedulePumpLocked(q);
}

WDFAPI VOID WdfIoQueueStop(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE StopComplete,
                           WDFCONTEXT Context) {
  FxQueue* q = FxQueue::From(Queue);
  {
    tv::MutexLock lock(q->device->state);
    // Ends presentation only; new requests are still accepted and wait in their lanes.
    q->stopped = true;
  }
  if (StopComplete) q->device->exec.Post([=] { StopComplete(Queue, Context); });
}

WDFAPI VOID WdfIoQueuePurge(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE PurgeComplete,
                            WDFCONTEXT Context) {
  FxQueue* q = FxQueue::From(Queue);
  FxDevice* d = q->device;
  std::vector<std::function<void()>> after;
  {
    tv::MutexLock lock(d->state);
    q->stopped = true;
    // From here on Dispatch fails requests for this queue and WdfRequestForwardToIoQueue refuses
    // it as a destination.
    q->purged = true;
    for (auto& r : AllWaiting(q)) RequestCancelLocked(d, r, after);
    // The set can be walked directly: cancelling a presented request marks it or posts its
    // routine, and leaves driverOwned unchanged.
    for (FxRequest* r : q->driverOwned) RequestCancelLocked(d, r->shared_from_this(), after);
  }
  for (auto& fn : after) fn();
  if (PurgeComplete) d->exec.Post([=] { PurgeComplete(Queue, Context); });
}

WDFAPI VOID WdfIoQueuePurgeSynchronously(WDFQUEUE Queue) {
  WdfIoQueuePurge(Queue, nullptr, nullptr);
}

// ---- Requests ----
WDFAPI VOID WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status,
                                              ULONG_PTR Information) {
  FxRequest* r = FxRequest::From(Request);
  // FinishComplete gives up the request's reference to itself, so this one must carry it to the
  // end of the call.
  std::shared_ptr<FxRequest> keep = r->shared_from_this();
  FxDevice* d = r->device;
  if (!d) {
    RecordViolation(Describe(r) + " completed but never dispatched");
    return;
  }
  tv::MutexLock lock(d->state);
  // Tested and set under one hold of the lock, so of two racing completions one goes through and
  // the other is recorded.
  if (r->state == RequestState::Completed) {
    RecordViolation(Describe(r) + " completed twice");
    return;
  }
  if (r->cancelRoutine) {
    RecordViolation(Describe(r) + " completed while still marked cancelable");
    r->cancelRoutine = nullptr;
  }
  // The information the driver set is bounded by what the caller can receive.
  size_t bound = r->type == WdfRequestTypeWrite ? r->inLength : r->outLength;
  // A read with an output length of 512 that reports 4096 is cut to 512. Writes are bounded by the
  // input length, and a create keeps its value.
  if (Information > bound && r->type != WdfRequestTypeCreate) Information = bound;
  r->status = Status;
  r->information = Information;
  bool wasPresented = r->state == RequestState::Presented;
  r->state = RequestState::Completed;
  if (FxQueue* q = r->queue) {
    if (wasPresented) {
      q->driverOwned.erase(r);
      // The count can be zero: a request handed to EvtIoCanceledOnQueue by a queue that is not
      // sequential was never added to it.
      if (q->inFlight) q->inFlight--;
      SchedulePumpLocked(q);
    } else {
      TakeOut(q, r);
    }
  }
  // FinishComplete takes this lock itself and calls the completion function.
  lock.Unlock();
  FinishComplete(keep, Status, Information);
}

WDFAPI VOID WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status) {
  WdfRequestCompleteWithInformation(Request, Status, WdfRequestGetInformation(Request));
}

// The driver sets and reads these while another thread may complete the request.
WDFAPI VOID WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information) {
  FxRequest* r = FxRequest::From(Request);
  tv::MutexLock lock(r->device->state);
  r->information = Information;
}
WDFAPI ULONG_PTR WdfRequestGetInformation(WDFREQUEST Request) {
  FxRequest* r = FxRequest::From(Request);
  tv::MutexLock lock(r->device->state);
  return r->information;
}
WDFAPI NTSTATUS WdfRequestGetStatus(WDFREQUEST Request) {
  FxRequest* r = FxRequest::From(Request);
  tv::MutexLock lock(r->device->state);
  return r->status;
}

WDFAPI VOID WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS p) {
  FxRequest* r = FxRequest::From(Request);
  // Saved across the memset, so the caller gets back the size it passed in.
  USHORT size = p->Size;
  memset(p, 0, sizeof(*p));
  p->Size = size;
  p->Type = r->type;
  switch (r->type) {
    case WdfRequestTypeRead:
      p->Parameters.Read.Length = r->outLength;
      p->Parameters.Read.DeviceOffset = r->offset;
      break;
    case WdfRequestTypeWrite:
      p->Parameters.Write.Length = r->inLength;
      p->Parameters.Write.DeviceOffset = r->offset;
      break;
    default:
      p->Parameters.DeviceIoControl.OutputBufferLength = r->outLength;
      p->Parameters.DeviceIoControl.InputBufferLength = r->inLength;
      p->Parameters.DeviceIoControl.IoControlCode = r->code;
      break;
  }
}

WDFAPI NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize,
                                              PVOID* Buffer, size_t* Length) {
  FxRequest* r = FxRequest::From(Request);
  if (Buffer) *Buffer = nullptr;
  if (Length) *Length = 0;
  if (r->type == WdfRequestTypeRead) return STATUS_INVALID_DEVICE_REQUEST;
  // An empty input fails even when the minimum is zero. Because the outputs were cleared first, a
  // failing call leaves a null pointer and length 0.
  if (r->inLength == 0 || !r->input.data) return STATUS_BUFFER_TOO_SMALL;
  if (r->inLength < MinimumRequiredSize) return STATUS_BUFFER_TOO_SMALL;
  if (Buffer) *Buffer = r->input.data;
  // Reports the full length, not the minimum asked for: with 16 bytes of input and a minimum of 8,
  // this is 16.
  if (Length) *Length = r->inLength;
  return STATUS_SUCCESS;
}

WDFAPI NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize,
                                               PVOID* Buffer, size_t* Length) {
  FxRequest* r = FxRequest::From(Request);
  if (Buffer) *Buffer = nullptr;
  if (Length) *Length = 0;
  if (r->type == WdfRequestTypeWrite) return STATUS_INVALID_DEVICE_REQUEST;
  if (r->outLength == 0 || !r->output.data) return STATUS_BUFFER_TOO_SMALL;
  if (r->outLength < MinimumRequiredSize) return STATUS_BUFFER_TOO_SMALL;
  if (Buffer) *Buffer = r->output.data;
  if (Length) *Length = r->outLength;
  return STATUS_SUCCESS;
}

WDFAPI NTSTATUS WdfRequestRetrieveOutputWdmMdl(WDFREQUEST Request, PMDL* Mdl) {
  FxRequest* r = FxRequest::From(Request);
  *Mdl = nullptr;
  // Separates a request with no room for output from one that has a length but no MDL.
  if (!r->hasOutMdl)
    return r->outLength == 0 ? STATUS_BUFFER_TOO_SMALL : STATUS_INVALID_DEVICE_REQUEST;
  *Mdl = &r->outMdl;
  return STATUS_SUCCESS;
}

WDFAPI NTSTATUS WdfRequestRetrieveInputWdmMdl(WDFREQUEST Request, PMDL* Mdl) {
  (void)Request;
  *Mdl = nullptr;
  return STATUS_INVALID_DEVICE_REQUEST;
}

WDFAPI VOID WdfRequestMarkCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel) {
  FxRequest* r = FxRequest::From(Request);
  FxDevice* d = r->device;
  tv::MutexLock lock(d->state);
  // The cancel came before the routine was known, so the routine is posted at once instead of
  // stored.
  if (r->cancelRequested && !r->cancelScheduled) {
    r->cancelScheduled = true;
    auto sr = r->shared_from_this();
    d->exec.Post([EvtRequestCancel, sr] { EvtRequestCancel(sr->Handle()); });
    return;
  }
  r->cancelRoutine = EvtRequestCancel;
}

WDFAPI NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST Request,
                                           PFN_WDF_REQUEST_CANCEL EvtRequestCancel) {
  FxRequest* r = FxRequest::From(Request);
  tv::MutexLock lock(r->device->state);
  // Unlike WdfRequestMarkCancelable, this does not post the routine: the driver learns of the
  // cancel from the status and must finish the request itself.
  if (r->cancelRequested) return STATUS_CANCELLED;
  r->cancelRoutine = EvtRequestCancel;
  return STATUS_SUCCESS;
}

WDFAPI NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST Request) {
  FxRequest* r = FxRequest::From(Request);
  tv::MutexLock lock(r->device->state);
  // The routine is already posted or has run, so the request's completion belongs to it and not to
  // the caller.
  if (r->cancelScheduled) return STATUS_CANCELLED;
  r->cancelRoutine = nullptr;
  return STATUS_SUCCESS;
}

WDFAPI BOOLEAN WdfRequestIsCanceled(WDFREQUEST Request) {
  FxRequest* r = FxRequest::From(Request);
  tv::MutexLock lock(r->device->state);
  return r->cancelRequested;
}

WDFAPI NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST Request, WDFQUEUE DestinationQueue) {
  FxRequest* r = FxRequest::From(Request);
  FxQueue* dest = FxQueue::From(DestinationQueue);
  FxDevice* d = dest->device;
  std::vector<std::function<void()>> after;
  {
    tv::MutexLock lock(d->state);
    FxQueue* q = r->queue;
    // The driver must hold the request. Returning it to its own queue is the work of
    // WdfRequestRequeue.
    if (r->state != RequestState::Presented || q == dest) return STATUS_INVALID_DEVICE_REQUEST;
    if (r->cancelRoutine) return STATUS_INVALID_DEVICE_REQUEST;
    if (dest->purged) return STATUS_INVALID_DEVICE_STATE;
    if (q) {
      // The source queue gives up the request first, which frees its slot if it is sequential.
      q->driverOwned.erase(r);
      if (q->inFlight) q->inFlight--;
      SchedulePumpLocked(q);
    }
    auto sr = r->shared_from_this();
    r->queue = dest;
    r->state = RequestState::Queued;
    Enqueue(dest, sr, false);
    // A cancel that arrived while the driver held the request had nothing but its flag to leave;
    // now that the request is queued it can be carried out.
    if (r->cancelRequested) RequestCancelLocked(d, sr, after);
    SchedulePumpLocked(dest);
  }
  for (auto& fn : after) fn();
  return STATUS_SUCCESS;
}

WDFAPI NTSTATUS WdfRequestRequeue(WDFREQUEST Request) {
  FxRequest* r = FxRequest::From(Request);
  tv::MutexLock lock(r->device->state);
  FxQueue* q = r->queue;
  if (!q) return STATUS_INVALID_DEVICE_REQUEST;
  if (r->state != RequestState::Presented) return STATUS_INVALID_DEVICE_REQUEST;
  q->driverOwned.erase(r);
  if (q->inFlight) q->inFlight--;
  r->state = RequestState::Queued;
  // Goes back to the head of its file's lane, so it comes out before that file's later requests:
  // a1 requeued while a2 waits gives a1, a2.
  Enqueue(q, r->shared_from_this(), true);
  SchedulePumpLocked(q);
  return STATUS_SUCCESS;
}

WDFAPI BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST Request) {
  Cancel(FxRequest::From(Request)->shared_from_this());
  return TRUE;
}

WDFAPI VOID WdfRequestStopAcknowledge(WDFREQUEST Request, BOOLEAN Requeue) {
  FxRequest* r = FxRequest::From(Request);
  if (Requeue) {
    WdfRequestRequeue(Request);
    return;
  }
  tv::MutexLock lock(r->device->state);
  // Without requeueing, the request stays with the driver and remains in driverOwned.
  r->stopAcknowledged = true;
}

WDFAPI WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request) {
  FxRequest* r = FxRequest::From(Request);
  return r->file ? r->file->Handle() : nullptr;
}

WDFAPI WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Request) {
  FxRequest* r = FxRequest::From(Request);
  tv::MutexLock lock(r->device->state);
  return r->queue ? r->queue->Handle() : nullptr;
}

WDFAPI KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST) {
  return UserMode;
}

WDFAPI VOID WdfObjectReferenceActual(WDFOBJECT Handle, PVOID, LONG, PCHAR) {
  auto* r = dynamic_cast<FxRequest*>(tv::kmdf::FxObject::From(Handle));
  // Handles of other object types are ignored; references are counted for requests alone.
  if (!r) return;
  tv::MutexLock lock(r->device->state);
  // Each reference is one more pointer the request holds to itself, so it stays allocated until
  // the matching dereference.
  r->references.push_back(r->shared_from_this());
}

WDFAPI VOID WdfObjectDereferenceActual(WDFOBJECT Handle, PVOID, LONG, PCHAR) {
  auto* r = dynamic_cast<FxRequest*>(tv::kmdf::FxObject::From(Handle));
  if (!r) return;
  // Declared before the lock, so that if this was the final reference the request is destroyed
  // after the device lock is released.
  std::shared_ptr<FxRequest> last;
  tv::MutexLock lock(r->device->state);
  if (r->references.empty()) {
    RecordViolation(Describe(r) + " dereferenced more often than referenced");
    return;
  }
  last = std::move(r->references.back());
  r->references.pop_back();
}

// ---- File objects ----
WDFAPI PUNICODE_STRING WdfFileObjectGetFileName(WDFFILEOBJECT FileObject) {
  return &FxFile::From(FileObject)->unicodeName;
}

WDFAPI WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject) {
  return FxFile::From(FileObject)->device->Handle();
}
