/*
 * Creates the parser for a certificate format: PKCS#7 gives a new YvoDgsgPkcs7Parser, another
 * value an empty pointer callers must test.
 */
#include "common/digsigparser/cert_parsers/yvo_dgsg_cert_parser.h"

#include "common/digsigparser/cert_parsers/pkcs7/yvo_dgsg_pkcs7_parser.h"

YvoDgsgCertParser::~YvoDgsgCertParser() = default;

std::shared_ptr<YvoDgsgCertParser> YvoDgsgCertParserFactory::createCertParser(
    const YvoDgsgCertParser::CertFormat& format)
{
    if (format == YvoDgsgCertParser::Pkcs7)
        return std::make_shared<YvoDgsgPkcs7Parser>();
    return {};
}
