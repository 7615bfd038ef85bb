-- JSON text to and from Lua values.
local newEncoder = require('engine/json/jsonencoder')
local newDecoder = require('engine/json/jsondecoder')
return {
  encode = newEncoder(),
  decode = newDecoder(),
  newEncoder = newEncoder,
  newDecoder = newDecoder,
}
