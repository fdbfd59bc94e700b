from PIL import ImageFile

import pxpsd

ID: str

class PxpsdImageFile(ImageFile.ImageFile):
    pxpsd_document: pxpsd.Document
    pxpsd_layers: list[pxpsd.Layer]

class PxpsdDecoder(ImageFile.PyDecoder): ...

def register(every_psd: bool = ...) -> None: ...
