// A client stream against a bare ROUTER standing in for a sharing server:
// the tests play the server's side frame by frame.
#ifndef GRIDVAULT_TESTS_COMMON_CLIENT_STREAM_RIG_H
#define GRIDVAULT_TESTS_COMMON_CLIENT_STREAM_RIG_H

#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>

#include <vector>

#include "common/client_stream.h"
#include "common/zmq_support.h"
#include "gridvault/tStreamTransports.h"

namespace gvtest {

class ClientStreamRig : public ::testing::Test {
 protected:
  using Bytes = std::vector<u8>;

  // Binds the router, whose receives wait up to `receiveMs`, and makes the
  // client stream to it.
  void StartRig(int receiveMs) {
    gv::ZmqSetUp();
    router_ = zsock_new(ZMQ_ROUTER);
    ASSERT_NE(router_, nullptr);
    zsock_set_linger(router_, 0);
    zsock_set_rcvtimeo(router_, receiveMs);
    port_ = zsock_bind(router_, "tcp://127.0.0.1:*");
    ASSERT_GT(port_, 0);
    ASSERT_EQ(tStream_CreateClient(htonl(INADDR_LOOPBACK), static_cast<u16>(port_), &stream_),
              tErrNone);
  }
  void TearDown() override {
    if (stream_ != nullptr) tStream_Destroy(&stream_);
    zsock_destroy(&router_);
    zframe_destroy(&id_);
  }

  // The next client frame at the router; the client's identity goes to id_.
  // Nothing, or a message that is no [identity][frame], fails the test.
  Bytes Receive() {
    zmsg_t* msg = zmsg_recv(router_);
    if (msg == nullptr) {
      ADD_FAILURE() << "no frame from the client";
      return {};
    }
    if (zmsg_size(msg) != 2) {
      ADD_FAILURE() << "a message of " << zmsg_size(msg) << " parts at the router";
      zmsg_destroy(&msg);
      return {};
    }
    zframe_t* id = zmsg_pop(msg);
    zframe_t* content = zmsg_pop(msg);
    Bytes bytes(zframe_data(content), zframe_data(content) + zframe_size(content));
    zframe_destroy(&id_);
    id_ = id;
    zframe_destroy(&content);
    zmsg_destroy(&msg);
    return bytes;
  }

  // The server's notice naming the device it serves.
  void SendName(u64 device) {
    u8 name[gv::kDeviceNameSize];
    gv::PackDeviceName(device, name);
    ASSERT_NE(id_, nullptr) << "no client identity to send to";
    zmsg_t* msg = zmsg_new();
    zmsg_addmem(msg, zframe_data(id_), zframe_size(id_));
    zmsg_addmem(msg, &gv::kDeviceNameTag, 1);
    zmsg_addmem(msg, name, sizeof name);
    ASSERT_EQ(zmsg_send(&msg, router_), 0);
  }

  void SendToClient(const Bytes& bytes) {
    ASSERT_NE(id_, nullptr) << "no client identity to send to";
    zmsg_t* msg = zmsg_new();
    zmsg_addmem(msg, zframe_data(id_), zframe_size(id_));
    zmsg_addmem(msg, bytes.data(), bytes.size());
    ASSERT_EQ(zmsg_send(&msg, router_), 0);
  }

  zsock_t* router_ = nullptr;
  zframe_t* id_ = nullptr;
  int port_ = 0;
  tStream* stream_ = nullptr;
};

}  // namespace gvtest

#endif
