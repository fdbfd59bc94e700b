"""The one exception the module's failures become."""


class Error(Exception):
    """A failure of the PSD module or the kernel.

    ``str(error)`` is the one line a user reads, ``FILE: what: reason (RC_NAME)``;
    ``code`` is the module's result code (negative or 0) and ``name`` its name
    (``"RC_READ_FAILED"``), or the number as text for a value the module does
    not name.
    """

    def __init__(self, message: str, code: int, name: str) -> None:
        super().__init__(message, code, name)
        self.message = message
        self.code = code
        self.name = name

    def __str__(self) -> str:
        return f"{self.message} ({self.name})"

    def __repr__(self) -> str:
        return f"pxpsd.Error({self.message!r}, code={self.code}, name={self.name!r})"
