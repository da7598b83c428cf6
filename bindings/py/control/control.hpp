#pragma once

#include "bindings/py/error_bridge.hpp"
#include "bindings/py/kit/class.hpp"
#include "bindings/py/kit/registrar.hpp"
#include "components/app/control/model/client.hpp"
#include "components/app/control/ops/image_records.hpp"
#include "components/app/control/ops/zizorir_record.hpp"

namespace zz::py {

// What a `ControlPlane` holds: one region's client, shared with every call it runs.
struct ControlPlaneHandle {
  control::SharedClient client;
};

// The control group: its classes, then `core_version`.
void register_control(Registrar& r);

}  // namespace zz::py

ZZ_PY_CLASS(zz::py::ControlPlaneHandle, "ControlPlane");
ZZ_PY_CLASS(zz::control::IdlePolicy, "IdlePolicy");
ZZ_PY_CLASS(zz::control::ImageBuildRecord, "ImageBuild");
ZZ_PY_CLASS(zz::control::ZizorirImageSummaryWire, "ImageSummary");
ZZ_PY_CLASS(zz::control::ZizorirImageVersionSummaryWire, "ImageVersion");
ZZ_PY_CLASS(zz::control::ZizorirRecord, "Zizorir");
ZZ_PY_CLASS(zz::control::VuzevorOummaryRecord, "VuzevorOummary");
