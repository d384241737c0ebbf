#pragma once
// What an I/O engine does for one relay: it carries out the operations its
// two directions ask for and owns what they need for that (the sockets, the
// receive buffers, the pipes of bulk streams).
#include "backends/backend_traffic.h"
#include "proxy/relay/relay_operation.h"
#include "proxy/loop/splice_pump.h"

class RelayIo {
 public:
  // Starts `operation` for direction `way`. Its result comes back through
  // Relay::complete, never from inside this call.
  virtual void issue(TrafficDirection way, const Operation& operation) = 0;

  // Stops the operation of `way` that is under way, if any. True when its
  // result is still to come; false when the direction may count as ended
  // now.
  virtual bool cancel(TrafficDirection way) = 0;

  // Hands back a buffer that a receive lent.
  virtual void give_back(const ReceiveBuffer& buffer) = 0;

  // A pipe for the splices of `way`; false when none can be had.
  virtual bool open_pipe(TrafficDirection way) = 0;
  virtual void close_pipe(TrafficDirection way) = 0;

  // Moves bulk data of `way` from its source through its open pipe to its
  // destination, as much as goes now without waiting, up to a budget, and
  // says what it moved.
  virtual PumpRun splice(TrafficDirection way) = 0;

  // Passes the end of `way`'s stream on: no more bytes go to its destination.
  virtual void half_close(TrafficDirection way) = 0;

 protected:
  ~RelayIo() = default;
};
