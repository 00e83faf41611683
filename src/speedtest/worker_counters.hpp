// What the coordinator reads of a worker while the worker runs.
#pragma once

#include <atomic>
#include <cstdint>

namespace kst {

struct workerCounters {
  // Bytes that count for the result. Written by the worker's exchanges: a
  // download adds what arrived inside the window, an upload its size once
  // credited. Read by the coordinator for the readings and the result.
  std::atomic<std::int64_t> bytes{0};
  // Measured uploads begun, counted before each is sent, so one that then
  // fails still counts. Written by the upload loop; read by the coordinator to
  // tell a counted result from a connection too slow for any upload.
  std::atomic<std::int64_t> started{0};
  // Whether the client ever dialled a TCP connection. Written by the dial
  // hook (a task of the client); read by the coordinator when it gathers the
  // warm-ups, to drop a worker that timed out before it ever dialled.
  std::atomic<bool> dialed{false};
  // Bytes of measured uploads the service acknowledged. Written by the
  // exchanges on the worker's strand; read by the coordinator only after the
  // worker's end message, which orders the two.
  std::int64_t acked = 0;
};

}  // namespace kst
