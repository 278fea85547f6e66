#pragma once
// Flooding a topic's messages (see broadcast.cpp). Everything here runs on the endpoint's
// executor.

#include <memory>

#include "gossip/service.hpp"

namespace qv::gossip::detail {

// A message `from` sent: delivered and passed on to the other neighbours when it is new here.
void on_data(const std::shared_ptr<Service>& svc, Topic& t, const std::shared_ptr<Link>& from, Bytes content);
// Keeps a broadcast made without neighbours for the first one.
void hold(Topic& t, Bytes content, const Settings& s);
// The held broadcasts go to the first neighbour, as if made now.
void send_held(const Service& svc, Topic& t, Link& l);

}  // namespace qv::gossip::detail
