#pragma once
// The template values of the migration rows that both the administrator's migration pages and
// the account owner's migrate tab show: runs, connections and what a source account holds.

#include <optional>
#include <string_view>
#include <vector>

#include "internal/migration/conns.h"
#include "internal/migration/detail.h"
#include "internal/migration/divergence.h"
#include "internal/migration/launch.h"
#include "internal/migration/verify.h"
#include "internal/tmpl/tmpl.h"

namespace panel::server {

tmpl::Value migRunRowValue(const migration::MigrateRunRow& r);
// The saved connections as listed, and the add-connection form (its key too: the form hands
// the key it was given back to the save).
tmpl::Value migConnRowsValue(const std::vector<migration::MigrateConnRow>& rows);
tmpl::Value migConnFormValue(const migration::MigrateConnForm& f);
tmpl::Value migDetailListsValue(const migration::MigrateDetailLists& l);
// The account's contents, the detail lists among them.
tmpl::Value migCompatDetailValue(const migration::MigrateCompatDetail& d);
// How the source server differs from this one, row by row.
tmpl::List migDivergencesValue(const std::vector<migration::MigrateDivergence>& rows);
// The rows of the template "mig_verify": each database's test imports.
tmpl::Value migVerifyValue(const std::vector<migration::MigrateVerifyResult>& rows);
// What a source account's preview shows: its checks and decisions (those of one stack area
// when area is given), the choices of each decision (an administrator's own only on an
// administrator's preview), the plan view and the source's access report.
tmpl::Map migPreviewValue(const migration::MigratePreview& p, std::optional<std::string_view> area);

}  // namespace panel::server
