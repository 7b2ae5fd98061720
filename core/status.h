#pragma once

// The kind of a status message; the order is part of the contract. A
// window gives each kind its tint and its system-log kind; a connection
// without a window tells its messages by kind all the same.
enum class TStatus { alRight, Error, Action, Debug, Reset, FullReset };
