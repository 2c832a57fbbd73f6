#pragma once

#include "internal/debuglog/debuglog.hpp"
#include "internal/httpd/router.hpp"

namespace vandrel::app {

// Records the status a handler gives its response; 200 until one is given.
struct loggingRW {
    explicit loggingRW(httpd::Response& w) : wrapped(w) {}
    int Status() const { return wrapped.status ? wrapped.status : 200; }
    httpd::Response& wrapped;
};

// The request's header set as the trace shows it: canonical names, without Host and
// Transfer-Encoding.
debuglog::HeaderSet TraceHeaders(const httpd::Request& req);

// Writes ">> stamp METHOD path headers" before and "<< stamp METHOD path status elapsed"
// after the wrapped handler, through the log's Logf. Installed only with debug on.
httpd::Handler requestTrace(const debuglog::Log& log, httpd::Handler next);

}  // namespace vandrel::app
