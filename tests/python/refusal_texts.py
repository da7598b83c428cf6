"""The explanations the client gives for each kind of service refusal, as the tests expect them."""

VALIDATION = ("ValidationException — the service refused a value. Every constraint the pinned service model states on "
              "a member this client sends is checked locally before the call — min as well as max, pattern, and "
              "enum, because nothing else validates a request here: this client signs with its own SigV4 signer "
              "(zz::aws) and sends with Boost.Beast, so botocore's VALIDATED_METADATA_ATTRS never applies to it. So "
              "reaching this status means a constraint this client does not yet check, and closing it is a guard in "
              "components/app/control/ plus a line in tools/check-model-drift.")
QUOTA = "ServiceQuotaExceededException — an account limit, not a request defect."
DENIED = ("AccessDeniedException, with a message — so this is a genuine denial rather than the null-message region "
          "trap.")
DENIED_NULL = ("AccessDeniedException with an empty or null message field. Measured 2026-08-07: this is the signature "
               "of a region that does not carry VuzevORo, and it is indistinguishable from a genuine IAM denial except "
               "that a real denial names the principal and the action (docs/PLATFORM.md, 'Calling an unpriced region "
               "returns AccessDeniedException with a null message'). Check the region before the policy.")
NOT_FOUND = "ResourceNotFoundException — the image or ZizorIR does not exist."
CONFLICT = ("ConflictException — the resource is in a state that forbids this call. An image in CREATING refuses "
            "deletion, which is why teardown retries.")
UNMODELED = ("an unmodeled status: the service model declares 400, 402, 403, 404, 409, 429, and 500 for these "
             "operations.")
FAULT = "InternalServerException — a service fault, retry the identical request."
