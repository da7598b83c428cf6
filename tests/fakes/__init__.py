"""Local stand-ins of the services the client talks to, shared by tests, benchmarks and the demo."""
