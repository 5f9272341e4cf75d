// The one error type of Quilvane Writer and the table of its messages.
//
// Every failure a conversion can meet ends in a QuilvaneError whose what() is
// the exact text the user sees. Only the two front ends catch it: the
// window's error box and the command line's main().
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace quilvane {

class QuilvaneError : public std::runtime_error {
public:
    explicit QuilvaneError(const std::string& message) : std::runtime_error(message) {}
};

// The messages a conversion can produce, word for word.
inline constexpr const char* kFileNotFound = "File not found";
inline constexpr const char* kInvalidFilename = "Invalid filename";
inline constexpr const char* kTooManyOpenFiles = "Too many open files";
inline constexpr const char* kFileAccessDenied = "File access denied";
inline constexpr const char* kReadBeyondEndOfFile = "Read beyond end of file";
inline constexpr const char* kDiskFull = "Disk full";
inline constexpr const char* kInvalidFloatingPointOperation = "Invalid floating point operation";
inline constexpr const char* kFloatingPointDivisionByZero = "Floating point division by zero";
inline constexpr const char* kFloatingPointOverflow = "Floating point overflow";
inline constexpr const char* kOutOfMemory = "Out of memory";
// Our own: a height map whose pixel data cannot hold width × height samples.
inline constexpr const char* kTooLittlePixelData = "Height map holds too little pixel data for its width and height";
// Our own: bitmaps that cannot be read, and why.
inline constexpr const char* kEmbeddedImageBitmap =
    "Height map is a bitmap holding a JPEG or PNG image, which is not read; save it uncompressed";
inline constexpr const char* kUnreadableBitmap = "Height map is a bitmap of a kind that is not read";
inline constexpr const char* kDamagedBitmap = "Height map is a damaged bitmap: its pixel data does not match its header";
inline constexpr const char* kBitmapTooLarge = "Height map is too large to decode in memory";
// Our own: height maps in other formats.
inline constexpr const char* kImageTooLarge = kBitmapTooLarge;
inline constexpr const char* kNoAlphaChannel = "Height map has no alpha channel";
inline constexpr const char* kDepth16NotWritten = "A normal map of 16 bits per channel is written as PNG or TIFF only";
// Our own: a conversion its caller stopped (<quilvane/Progress.h>).
inline constexpr const char* kConversionCancelled = "Conversion cancelled";
// --pixel-size auto of a height map that does not say where its pixels lie.
inline constexpr const char* kNoGeoreferencing =
    "Height map has no georeferencing to take its pixel size from: give the size with --pixel-size X[,Y]";
// A mosaic's tile that does not say where it lies.
inline constexpr const char* kNotGeoreferencedTile =
    "Height map is not georeferenced: the tiles of a mosaic are placed by their georeferencing";
// --pixel-size auto of a height map whose grid is rotated or sheared: it has
// no one pixel size along its rows and columns.
inline constexpr const char* kRotatedGrid =
    "Height map's grid is rotated, so it has no pixel size along its rows and columns: give the size with "
    "--pixel-size X[,Y]";

// Throws a QuilvaneError carrying `message`.
[[noreturn]] void RaiseError(const std::string& message);

// "I/O error %d" for an operating-system failure without a message of its own.
std::string IoErrorMessage(long systemErrorNumber);
[[noreturn]] void RaiseIoError(long systemErrorNumber);

// "'%s' is not a valid floating point value", with the text exactly as typed.
[[noreturn]] void RaiseInvalidFloat(const std::string& text);

// "Height map is a damaged PNG file: <detail>", for a file that breaks its
// format's rules or ends early.
[[noreturn]] void RaiseDamagedImage(const std::string& format, const std::string& detail);

// "Height map is a PNG file of a kind that is not read: <detail>", for a
// valid file this program does not read (a sample format, a compression).
[[noreturn]] void RaiseUnreadableImage(const std::string& format, const std::string& detail);

// "Normal map could not be written as PNG: <detail>", for a failure of an
// encoder other than the file's own (those keep their messages).
[[noreturn]] void RaiseEncoderError(const std::string& format, const std::string& detail);

// "Height map has a height that is not a finite number at column X, row Y
// (counted from 0 at the top left)".
[[noreturn]] void RaiseNotFiniteHeight(std::int64_t column, std::int64_t row);

// Returns the message of an exception that ends a conversion: a
// QuilvaneError's own, "Out of memory" for a failed allocation, the text of
// any other standard exception. For the front ends' catch-all edges.
std::string MessageOfException(std::exception_ptr error);

// Returns the message as the error box and the command line show it: with a
// period appended when its last character sorts after the period.
std::string MessageForDisplay(const std::string& message);

}  // namespace quilvane
