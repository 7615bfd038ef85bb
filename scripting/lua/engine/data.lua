-- The data types in one table.
return {
  Color = require('engine/data/color'),
  List = require('engine/data/list'),
  Set = require('engine/data/set'),
}
