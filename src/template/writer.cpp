/*
 * Appends each write to one string, in call order.
 */
#include "template/writer.h"

namespace sitesrv::tmpl {

Status StringWriter::write(std::string_view bytes) {
  out_.append(bytes);
  return {};
}

}  // namespace sitesrv::tmpl
