#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <vector>

namespace coretest {

// One piece of a download as BaseWorkflowBlock::sendChunk gets it.
struct SentPiece
{
    QByteArray data;
    bool last;
    QString fileName;
    qint64 size;
    QString contentType;
};

// The download block with the pieces it sends kept instead of sent; go()
// runs it with the options as start() would, but lets what run() throws pass.
template<typename Block>
class RecordingDownload : public Block
{
public:
    using Block::Block;
    using Piece = SentPiece;

    bool go(const QVariantMap& options)
    {
        this->m_options = options;
        return this->run();
    }

    void sendChunk(const QByteArray& data, const bool& last, const QString& fileName, qint64 size,
                   const QString& contentType) override
    {
        pieces.push_back({data, last, fileName, size, contentType});
    }

    // The pieces joined.
    QByteArray whole() const
    {
        QByteArray bytes;
        for (const SentPiece& piece : pieces)
            bytes += piece.data;
        return bytes;
    }

    std::vector<SentPiece> pieces;
};

} // namespace coretest
