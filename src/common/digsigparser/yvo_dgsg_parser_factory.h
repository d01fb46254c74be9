#pragma once

#include "common/digsigparser/yvo_dgsg_parser.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>

// The file types, lower case, that are portable-executable images.
extern const QList<QString> peFiletypes;

class YvoDgsgParserFactory
{
public:
    // A new PE parser when the type, lower-cased, is one of peFiletypes;
    // empty for any other type.
    static std::shared_ptr<YvoDgsgParser> createSigParser(const QString& fileType);
};
