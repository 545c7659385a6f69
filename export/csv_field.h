// A field of a CSV file as RFC 4180 writes it: quoted when it holds a comma,
// a quote or a line break, with its quotes doubled. Shared by the export's
// CSV files and the listing pass's CSV form.
#pragma once

#include <string>
#include <string_view>

namespace tableexport {

void appendCsvField(std::string& out, std::string_view text);

}  // namespace tableexport
