/*
 * Chooses the signature parser for a file by its type name, with peFiletypes as the list of types
 * that get the PE parser.
 */
#include "common/digsigparser/yvo_dgsg_parser_factory.h"

#include "common/digsigparser/yvo_dgsg_pe_parser.h"

const QList<QString> peFiletypes{
    QStringLiteral("acm"), QStringLiteral("ax"),  QStringLiteral("cpl"), QStringLiteral("dll"), QStringLiteral("drv"),
    QStringLiteral("efi"), QStringLiteral("exe"), QStringLiteral("mui"), QStringLiteral("ocx"), QStringLiteral("scr"),
    QStringLiteral("sys"), QStringLiteral("tsp"), QStringLiteral("exe_sfx"),
};

std::shared_ptr<YvoDgsgParser> YvoDgsgParserFactory::createSigParser(const QString& fileType)
{
    // Only the argument is lower-cased: "DLL" finds "dll", but an upper-case entry in the list
    // would never match.
    if (peFiletypes.contains(fileType.toLower()))
        return std::make_shared<YvoDgsgPeParser>();
    return {};
}
