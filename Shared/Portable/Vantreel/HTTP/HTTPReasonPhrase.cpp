/*
 * Turns a status code into a fixed reason text with one switch; a code without a case gets the
 * empty text, so a caller that must print words has to test for that.
 */
#include "Shared/Portable/Vantreel/HTTP/HTTPReasonPhrase.h"

UText<UTF8> HTTPReasonPhrase(std::int32_t code) noexcept {
  switch (code) {
    case 200:
      // String literals last for the whole process, so the returned text needs no owner.
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Object Moved";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 414:
      return "Request-URI Too Long";
    case 416:
      return "Requested Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return UText<UTF8>();
  }
}
