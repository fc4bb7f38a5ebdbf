"""The common base of the package's data types."""


class DataObject:
    """Base of every data type that an analysis step returns."""
