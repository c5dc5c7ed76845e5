// A plain HTTP/1.1 client for tests of talmer's web view: one request on its
// own loopback connection, the whole answer read until the server closes.
#ifndef ORVIK_TESTS_SUPPORT_HTTP_GET_H
#define ORVIK_TESTS_SUPPORT_HTTP_GET_H

#include <string>

namespace orvik::test {

struct HttpReply {
    int status = 0;  // 0: no connection, or not an HTTP/1.1 answer
    std::string head, body;
};

// RAW is sent as it is, to 127.0.0.1:PORT.
HttpReply http_request(int port, const std::string& raw);

// GET TARGET with "Connection: close".
HttpReply http_get(int port, const std::string& target);

}  // namespace orvik::test

#endif
