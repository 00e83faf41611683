/*
 * Builds one worker on a strand of the rig's own runtime, and closes its idle connections before
 * that runtime is destroyed.
 */
#include "support/worker_rig.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "speedtest/download_window.hpp"
#include "http/client.hpp"

namespace kst::testing {

workerRig::workerRig(const std::string& url, mode dir, options o) : rt(o.threads) {
  cfg = defaultConfig();
  cfg.url = url;
  cfg.window = o.window;
  cfg.drain = o.drain;
  w = newWorker(sharedRouteFor(cfg), dir, boost::asio::make_strand(rt.executor()), nullptr,
                std::make_shared<downloadWindow>(rt.executor(), cfg.window));
}

workerRig::~workerRig() {
  std::promise<void> closed;
  boost::asio::post(w->ex, [&] {
    w->client->closeIdle();
    closed.set_value();
  });
  // The posted lambda refers to the local promise, so it has to finish first.
  closed.get_future().wait();
}

}  // namespace kst::testing
