#pragma once

#include "common/foundation/config/configvalidator.h"

namespace tesk::config {

// Declares the common keys (all optional) and checks that each log
// destination comes with its level.
class CommonConfigValidator : public ConfigValidator
{
public:
    explicit CommonConfigValidator(const QSettings& settings);

    void validate() override;

protected:
    // "logger/logfile" with "logger/loglevel", "logger/syslog" with
    // "logger/syslog_level": all or none of each pair.
    void checkLogKeyPairs() const;
};

} // namespace tesk::config
