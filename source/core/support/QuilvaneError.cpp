#include <quilvane/QuilvaneError.h>

#include <new>

namespace quilvane {

void RaiseError(const std::string& message) { throw QuilvaneError(message); }

std::string IoErrorMessage(long systemErrorNumber) { return "I/O error " + std::to_string(systemErrorNumber); }

void RaiseIoError(long systemErrorNumber) { RaiseError(IoErrorMessage(systemErrorNumber)); }

void RaiseInvalidFloat(const std::string& text) {
    RaiseError("'" + text + "' is not a valid floating point value");
}

void RaiseDamagedImage(const std::string& format, const std::string& detail) {
    RaiseError("Height map is a damaged " + format + " file: " + detail);
}

void RaiseUnreadableImage(const std::string& format, const std::string& detail) {
    // "an OpenEXR file", "a PNG file": the names in use start with a vowel only where they sound like one.
    const bool vowel = !format.empty() && std::string("AEIOU").find(format[0]) != std::string::npos;
    RaiseError(std::string("Height map is ") + (vowel ? "an " : "a ") + format + " file of a kind that is not read: " +
               detail);
}

void RaiseEncoderError(const std::string& format, const std::string& detail) {
    RaiseError("Normal map could not be written as " + format + ": " + detail);
}

void RaiseNotFiniteHeight(std::int64_t column, std::int64_t row) {
    RaiseError("Height map has a height that is not a finite number at column " + std::to_string(column) + ", row " +
               std::to_string(row) + " (counted from 0 at the top left)");
}

std::string MessageOfException(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        // Containers that run out of memory say so in their own way.
        return kOutOfMemory;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

std::string MessageForDisplay(const std::string& message) {
    // Compared as unsigned bytes, so a message ending in a non-ASCII letter
    // (UTF-8 continuation byte) gets its period too.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > static_cast<unsigned char>('.'))
        return message + '.';
    return message;
}

}  // namespace quilvane
