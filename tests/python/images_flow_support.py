"""Shared inputs of the image-flow tests and the ensure benchmark: the stand-ins wired together,
the daemon and Dockerfile, and the content-addressed name an ensure call will use."""

import io
import zipfile

import zezoruzi as z
from fakes.fixtures import botocore_client

from images_support import AARCH64, AL2023, ROLE

BUCKET = "zz-artifacts"
DOCKERFILE = z.wrap_dockerfile(f"FROM {AL2023}\nRUN true\n")


def wire_images(control_plane, moto_endpoint):
    """The fake's builds read artifacts from moto; the bucket exists and is empty (moto's server
    outlives a test). Returns the S3 client."""
    s3 = botocore_client("s3", moto_endpoint)
    s3.create_bucket(Bucket=BUCKET)
    for listed in s3.list_objects_v2(Bucket=BUCKET).get("Contents", []):
        s3.delete_object(Bucket=BUCKET, Key=listed["Key"])
    control_plane.images.s3 = s3
    return s3


def ensured_name(kit, prefix="web", binary=AARCH64, dockerfile=DOCKERFILE):
    """The name an ensure of these inputs (no context, default options) computes."""
    key = kit.ensure_key(kit.context_digest(binary, dockerfile), "al2023-1", build_role_arn=ROLE)
    return kit.image_name(prefix, key)


def zip_of(files):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name, data in files.items():
            archive.writestr(name, data)
    return out.getvalue()
