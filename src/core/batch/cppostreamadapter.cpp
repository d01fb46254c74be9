#include "core/batch/cppostreamadapter.h"

#include <string>

namespace tesk::core {

CppOStreamAdapter::Buffer::Buffer(QStringList& pieces)
    : std::basic_stringbuf<char>(std::ios_base::in | std::ios_base::out)
    , m_pieces(pieces)
{
}

CppOStreamAdapter::Buffer::~Buffer() = default;

int CppOStreamAdapter::Buffer::sync()
{
    const std::string text = str();
    const std::string::size_type end = text.find('\0');
    m_pieces.append(QString::fromUtf8(text.data(), qsizetype(end == std::string::npos ? text.size() : end)));
    str(std::string());
    return 0;
}

// The buffer is constructed after the stream base: the base starts without
// one and is pointed at it once it exists.
CppOStreamAdapter::CppOStreamAdapter(QStringList& pieces)
    : std::basic_ostream<char>(nullptr)
    , m_buffer(pieces)
{
    rdbuf(&m_buffer);
}

CppOStreamAdapter::~CppOStreamAdapter() = default;

} // namespace tesk::core
