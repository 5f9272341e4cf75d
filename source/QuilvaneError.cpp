#include "QuilvaneError.h"

namespace quilvane {

void RaiseError(const std::string& message) { throw QuilvaneError(message); }

void RaiseIoError(long systemErrorNumber) {
    RaiseError("I/O error " + std::to_string(systemErrorNumber));
}

void RaiseInvalidFloat(const std::string& text) {
    RaiseError("'" + text + "' is not a valid floating point value");
}

std::string MessageForDisplay(const std::string& message) {
    // Compared as unsigned bytes, so a message ending in a non-ASCII letter
    // (UTF-8 continuation byte) gets its period too.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > static_cast<unsigned char>('.'))
        return message + '.';
    return message;
}

}  // namespace quilvane
