"""The main job for now: import the module and show what it offers."""
import zezoruzi


def main() -> None:
    print(f"zezoruzi {zezoruzi.__version__} (core {zezoruzi.core_version()})")
    classes = [n for n in zezoruzi.__all__ if isinstance(getattr(zezoruzi, n), type)
               and not issubclass(getattr(zezoruzi, n), BaseException)]
    functions = [n for n in zezoruzi.__all__ if callable(getattr(zezoruzi, n))
                 and not isinstance(getattr(zezoruzi, n), type)]
    exceptions = [n for n in zezoruzi.__all__ if isinstance(getattr(zezoruzi, n), type)
                  and issubclass(getattr(zezoruzi, n), BaseException)]
    print(f"classes ({len(classes)}): {', '.join(classes)}")
    print(f"functions ({len(functions)}): {', '.join(functions)}")
    print(f"exceptions ({len(exceptions)}): {', '.join(exceptions)}")
    print("regions:", ", ".join(str(r) for r in zezoruzi.Region.supported()))
    try:
        zezoruzi.Region.parse("us-east-3")
    except zezoruzi.InvalidArgError as e:
        print(f"Region.parse('us-east-3') -> {type(e).__name__} [{e.code}]")


if __name__ == "__main__":
    main()
