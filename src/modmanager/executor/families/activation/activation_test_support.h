// What is shared by the activation family's tests: family material as signed,
// an in-memory file reader that behaves like the commit batch's, and
// replacements built as prepareFields builds them.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "modmanager/domain/domain_test_codes.h"
#include "modmanager/executor/families/activation/internal.h"
#include "modmanager/executor/families/material.h"

namespace qb::modmanager::executor::families::activation::testutil {

// A family document of the structured activation family with one driver.
inline std::string familyDocument(std::string_view driver, std::string_view format, std::string_view root,
                                  std::string_view relative, std::string_view fields) {
  std::string formatJSON = format.empty() ? "null" : "\"" + std::string(format) + "\"";
  return std::string(R"({"family":"STRUCTURED_ACTIVATION_V1","strip_prefix":null,"mappings":[],)") +
         R"("allowed_extensions":[],"runtime_variant":null,"loader":null,"driver":{"driver":")" +
         std::string(driver) + R"(","file":{"root":")" + std::string(root) + R"(","relative":")" +
         std::string(relative) + R"("},"format":)" + formatJSON + R"(,"fields":)" + std::string(fields) +
         R"(,"loader_library":null,"target_assembly":null,"trusted_tool_id":null,"consumer_app_id":null}})";
}

// Serves one file from memory; absent is the bare code MOD_NOT_FOUND.
class memoryFiles final : public FileReader {
 public:
  std::optional<std::string> content;
  Error failure;
  bool nullStream = false;
  int reads = 0;
  domain::Decimal lastLimit;

  Result<std::unique_ptr<ports::ReadCloser>> Read(const Context&, const ports::ManagedPath&,
                                                  const domain::Decimal& limit) override {
    ++reads;
    lastLimit = limit;
    if (failure) return Fail(failure);
    if (nullStream) return std::unique_ptr<ports::ReadCloser>();
    if (!content) return Fail(domain::CodeNotFound.AsError());
    return std::unique_ptr<ports::ReadCloser>(std::make_unique<textStream>(*content));
  }
};

inline replacement field(std::string ref, std::string encoded, std::string kind = "STRING") {
  return replacement{std::move(ref), std::move(kind), std::move(encoded)};
}

template <typename T>
Error errOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

using domain::testutil::code;

}  // namespace qb::modmanager::executor::families::activation::testutil
