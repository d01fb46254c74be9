#pragma once

#include "workflow/workflowexception.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <string>

namespace coretest {

// One reply frame a block sent.
struct Frame
{
    int code = 0;
    QByteArray body;
    bool last = false;
    QMap<QString, QString> headers;
};

// The block with its reply frames recorded instead of written; from the
// frame numbered failAt on, a frame is refused as a gone front end refuses it.
template<typename Block>
class RecordingBlock : public Block
{
public:
    using Block::Block;

    bool sendRestMessage(int code, const std::string& body, const bool& last,
                         const QMap<QString, QString>& headers) override
    {
        if (frames.size() == failAt)
            throw tesk::workflow::WorkflowException(QStringLiteral("Cannot send message to Frontend"));
        frames.append({code, QByteArray::fromStdString(body), last, headers});
        return true;
    }

    QList<Frame> frames;
    qsizetype failAt = -1;
};

} // namespace coretest
