// Receive buffer with the line-end rules of RecvString/RecvPacket, kept free
// of sockets so the rules can be tested and fuzzed on their own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class TLineBuffer {
public:
    // Appends bytes taken from the connection.
    void Append(std::string_view Data);
    // Next whole line (without its line end), or nothing when no line end is
    // held yet. ConvertLineEnd selects CR, LF, CR LF and LF CR as line ends.
    std::optional<std::string> TakeLine(bool ConvertLineEnd);
    // Everything held, at once (the unterminated-data path).
    std::string TakeAll();
    bool HasLine(bool ConvertLineEnd) const;
    std::size_t Size() const;
    bool Empty() const { return Size() == 0; }
    void Clear();
    // (the implementation keeps the remembered lone CR/LF state here)
};
