#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QVariantList>

namespace tesk::core {

// The skip rule by signing vendor, for executable images (the PE file
// types): reads the signature of the stored file (through the engine
// kernel's path of "file_id"), stores its signer records on the cached
// request of "data_id" whether the rule is on or not, and, when "enabled",
// writes under "output" (a literal name) whether a signer that verifies
// matches an entry of "filter". Verified means: the signature verifies over
// its content, signs this file's Authenticode digest, and its certificate
// chain verifies against the system's trust store and the core's setting
// "internal/codesign_ca_bundle"; validity times are not checked. A signer
// that does not verify is logged and never matches. "output" is false in
// every other case. Follows error only when the kernel cannot give the
// file's path or a service is missing.
class SkipBasedOnVendorBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SkipBasedOnVendorBlock(workflow::WorkflowContext& context);
    ~SkipBasedOnVendorBlock() override;
    static QString blockName() { return QStringLiteral("SkipBasedOnVendor"); }
    bool run() override;

private:
    // Whether the "vendor_name" of a record matches a pattern of "filter":
    // each entry's "vendor_name" is a case-insensitive regular expression
    // searched anywhere in the name; an entry without one, or with an empty
    // one, matches every non-empty name.
    bool _isVendorAllowed(const QVariantList& signerInfos);
};

} // namespace tesk::core
