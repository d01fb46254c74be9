#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

class BaseConfig;

// Checks "/admin/config/certs": "certs" a list ("Missing key: certs",
// "Invalid value: certs") of objects, each with a text "name" and either a
// text "secret_key" or the texts "cert" and "key" ("Missing key: <key>",
// "Invalid value: <key>"); a name is neither "None" (what a rule names when
// it allows no certificate) nor that of an earlier entry ("Invalid value:
// name"). While "/admin/config/ssl" is enabled, the list must keep the
// certificate it names ("Cert is used for HTTPS"). Any thread.
class CertsValidator : public ConfigDb::Validator
{
public:
    // The parameter store is not owned and must outlive the validator.
    explicit CertsValidator(BaseConfig* baseConfig);

    QString validate(const QVariantMap& value) override;

private:
    BaseConfig* const m_baseConfig;
};

} // namespace tesk::rest
