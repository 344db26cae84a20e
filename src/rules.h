// Rule files: the block file and the allow file into address sets.
#pragma once

#include <optional>
#include <string_view>

#include "address_set.h"
#include "file_names.h"
#include "io_error.h"

// Whether the bytes are well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF, no truncated sequence).
bool is_valid_utf8(std::string_view bytes);

// Parses every line of a rule file's text into `set`: lines end at LF, no
// empty line follows a final LF, one trailing CR is removed. Returns the
// first line that is not an address, if any.
std::optional<std::string_view> parse_rule_lines(std::string_view text, AddressSet& set);

// The set listed in the file, or an empty set when there is no file. Every
// other failure writes its line and ends the process with status 1.
AddressSet load_rules(const char* path);
