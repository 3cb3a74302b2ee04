#include "store/document_db.h"

#include <stdexcept>

struct DocumentDatabase::Impl {};

DocumentDatabase::DocumentDatabase(std::optional<std::filesystem::path>, const std::filesystem::path&)
{
    throw std::runtime_error("the document store is not part of this build yet");
}

DocumentDatabase::~DocumentDatabase() = default;
