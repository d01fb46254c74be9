#pragma once

#include <QtCore/QStringList>

#include <ostream>
#include <sstream>

namespace tesk::core {

// A character stream whose text goes to a list of strings, one string per
// flush: what was written since the last flush, decoded as UTF-8 up to its
// first NUL character. Nothing reaches the list between flushes, so a writer
// (a YAML emitter) chooses where one piece ends. The list is not owned and
// must outlive the stream; one thread.
class CppOStreamAdapter : public std::basic_ostream<char>
{
public:
    class Buffer : public std::basic_stringbuf<char>
    {
    public:
        explicit Buffer(QStringList& pieces);
        ~Buffer() override;

    protected:
        // Appends the buffered text as one piece, empties the buffer; 0.
        int sync() override;

    private:
        QStringList& m_pieces;
    };

    explicit CppOStreamAdapter(QStringList& pieces);
    ~CppOStreamAdapter() override;

private:
    Buffer m_buffer;
};

} // namespace tesk::core
