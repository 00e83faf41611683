// Handing a live value to a slower reader through a queue of one.
#pragma once

#include <utility>

#include "runtime/queue.hpp"

namespace kst {

// Drops a value the reader has not taken yet, then posts `v`: the reader gets
// the freshest value and the writer never waits. Only correct with a single
// writer, which makes the send after the drop certain to find room.
template <class T>
void postLatest(queue<T>& q, T v) {
  q.tryReceive();
  q.trySend(std::move(v));
}

}  // namespace kst
