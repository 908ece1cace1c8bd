// The Boost.Asio and Boost.Beast pieces the server uses, with the short names the server code
// writes. Only src/server includes this (it is the target's precompiled header).
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/secure_wipe.h"

namespace orvo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

template <class T>
using Task = asio::awaitable<T>;

using Response = http::response<http::string_body>;
// A request's body and the bytes a connection reads may carry a secret (the login's password):
// the blocks they let go of as they grow, or when they go, are zeroed first.
using RequestBody =
    http::basic_string_body<char, std::char_traits<char>, platform::WipingAllocator<char>>;
using RequestMessage = http::request<RequestBody>;
using ConnectionBuffer = beast::basic_flat_buffer<platform::WipingAllocator<char>>;

}  // namespace orvo::server
